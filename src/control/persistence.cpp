#include "control/persistence.h"

#include <vector>

#include "control/persistence_record.h"

namespace ovt::control {

ControlPersistence::ControlPersistence(ControlState* control) : control_(control) {}

void* ControlPersistence::FindLeading(REFIID riid) {
    if (riid == IID_IPersistStreamInit || riid == IID_IPersist) {
        return static_cast<IPersistStreamInit*>(this);
    }
    return nullptr;
}

void* ControlPersistence::FindTrailing(REFIID riid) {
    if (riid == IID_ISpecifyPropertyPages) return static_cast<ISpecifyPropertyPages*>(this);
    if (riid == IID_IPersistStorage) return static_cast<IPersistStorage*>(this);
    return nullptr;
}

HRESULT ControlPersistence::QueryInterface(REFIID riid, void** object) {
    return control_->control_interface()->QueryInterface(riid, object);
}
ULONG ControlPersistence::AddRef() {
    return control_->control_interface()->AddRef();
}
ULONG ControlPersistence::Release() {
    return control_->control_interface()->Release();
}

HRESULT ControlPersistence::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_ovtSmtpServer;
    return S_OK;
}

HRESULT ControlPersistence::IsDirty() {
    return control_->dirty() ? S_OK : S_FALSE;
}

HRESULT ControlPersistence::Load(IStream* stream) {
    if (stream == nullptr) return E_POINTER;
    const HRESULT hr = LoadPropertyRecord(control_->control_interface(), stream);
    if (SUCCEEDED(hr)) control_->set_dirty(false);
    return hr;
}

HRESULT ControlPersistence::Save(IStream* stream, BOOL) {
    if (stream == nullptr) return E_POINTER;
    return SavePropertyRecord(control_->control_interface(), stream);  // the flag stays as it is
}

HRESULT ControlPersistence::GetSizeMax(ULARGE_INTEGER*) {
    return E_NOTIMPL;
}

HRESULT ControlPersistence::InitNew() {
    return S_OK;
}

HRESULT ControlPersistence::InitNew(IStorage*) {
    control_->set_dirty(true);
    return S_OK;
}

HRESULT ControlPersistence::Load(IStorage* storage) {
    if (storage == nullptr) return E_POINTER;
    IStream* stream = nullptr;
    HRESULT hr = storage->OpenStream(kContentsStreamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                     0, &stream);
    if (FAILED(hr)) return hr;
    hr = Load(stream);
    stream->Release();
    return hr;
}

HRESULT ControlPersistence::Save(IStorage* storage, BOOL) {
    if (storage == nullptr) return E_POINTER;
    IStream* stream = nullptr;
    HRESULT hr = storage->CreateStream(
        kContentsStreamName, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, &stream);
    if (FAILED(hr)) return hr;
    hr = Save(stream, TRUE);
    stream->Release();
    return hr;
}

// The control keeps no storage between calls: nothing to hand back or let go.
HRESULT ControlPersistence::SaveCompleted(IStorage*) {
    return S_OK;
}
HRESULT ControlPersistence::HandsOffStorage() {
    return S_OK;
}

HRESULT ControlPersistence::GetPages(CAUUID* pages) {
    if (pages == nullptr) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = nullptr;
    std::vector<CLSID> found;
    for (size_t i = 0; i < PropertyMapSize(); ++i) {
        const CLSID* page = PropertyMap()[i].page;
        if (page == nullptr) continue;
        bool seen = false;
        for (const CLSID& f : found) seen = seen || f == *page;
        if (!seen) found.push_back(*page);
    }
    if (found.empty()) return S_OK;
    auto* out = static_cast<GUID*>(CoTaskMemAlloc(found.size() * sizeof(GUID)));
    if (out == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
    pages->cElems = static_cast<ULONG>(found.size());
    pages->pElems = out;
    return S_OK;
}

}  // namespace ovt::control
