// Error objects and the current error of each thread.
//
// One object serves both sides: the code that fails fills it through
// ICreateErrorInfo, the caller reads it through IErrorInfo. Each thread keeps
// at most one current error; GetErrorInfo hands it over and clears it.
#include <new>

#include "ovt/oleauto.h"
#include "ovt/unknwn.h"

namespace {

// Carries error details from failing code to its caller through a per-thread slot. CreateErrorInfo
// makes an ErrorObject, the failing code fills it and passes its IErrorInfo side to SetErrorInfo,
// and GetErrorInfo later moves it out of the slot. Ownership follows COM reference counts: the
// slot holds one reference while an error is current, and taking the error passes that reference
// to the reader. Texts are copied on the way in and on the way out, so neither side shares a
// buffer with the object.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
  public:
    ErrorObject() = default;
    ErrorObject(const ErrorObject&) = delete;
    ErrorObject& operator=(const ErrorObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // The two bases have separate vtables, so each IID needs its own cast. IUnknown is always
        // answered through IErrorInfo, which gives the object a single identity.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            *object = static_cast<IErrorInfo*>(this);
        } else if (riid == IID_ICreateErrorInfo) {
            *object = static_cast<ICreateErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is kept in a local because the members are gone after the delete.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetGUID(GUID* guid) override {
        if (guid == nullptr) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return CopyOut(source_, source); }
    HRESULT GetDescription(BSTR* description) override {
        return CopyOut(description_, description);
    }
    HRESULT GetHelpFile(BSTR* helpFile) override { return CopyOut(helpFile_, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override {
        if (helpContext == nullptr) return E_INVALIDARG;
        *helpContext = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR source) override { return Store(source, &source_); }
    HRESULT SetDescription(LPOLESTR description) override {
        return Store(description, &description_);
    }
    HRESULT SetHelpFile(LPOLESTR helpFile) override { return Store(helpFile, &helpFile_); }
    HRESULT SetHelpContext(DWORD helpContext) override {
        helpContext_ = helpContext;
        return S_OK;
    }

  private:
    ~ErrorObject() {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }

    // A text never set reads as a null BSTR.
    static HRESULT CopyOut(BSTR stored, BSTR* out) {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        // Success with a null result, so a reader has to accept a null BSTR as well as check the
        // HRESULT.
        if (stored == nullptr) return S_OK;
        *out = SysAllocStringLen(stored, SysStringLen(stored));
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT Store(LPCOLESTR text, BSTR* field) {
        return SysReAllocString(field, text) ? S_OK : E_OUTOFMEMORY;
    }

    // Starts at zero; CreateErrorInfo adds the first reference before handing the object out.
    ULONG references_ = 0;
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

// The thread's current error, holding one reference; released when the
// thread ends.
class CurrentError {
  public:
    CurrentError() = default;
    CurrentError(const CurrentError&) = delete;
    CurrentError& operator=(const CurrentError&) = delete;
    ~CurrentError() { Replace(nullptr); }

    void Replace(IErrorInfo* info) {
        // The new reference is taken before the old one is dropped. Setting the object that is
        // already current would otherwise let its count reach zero and delete it.
        if (info != nullptr) info->AddRef();
        IErrorInfo* old = info_;
        info_ = info;
        if (old != nullptr) old->Release();
    }
    // Moves the slot's reference to the caller without touching the count, so the caller must
    // release it.
    IErrorInfo* Take() {
        IErrorInfo* info = info_;
        info_ = nullptr;
        return info;
    }

  private:
    IErrorInfo* info_ = nullptr;
};

thread_local CurrentError currentError;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    auto* object = new (std::nothrow) ErrorObject;
    *info = nullptr;
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    *info = object;
    return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // A null info clears the current error of this thread; other threads keep theirs.
    currentError.Replace(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (info == nullptr || reserved != 0) return E_INVALIDARG;
    *info = currentError.Take();
    // S_FALSE still counts as success for SUCCEEDED, so callers compare with S_OK or test the
    // pointer.
    return *info == nullptr ? S_FALSE : S_OK;
}
