/*
 * Turns a failure code and text into a COM error object on the calling thread, and into the result
 * the failing method returns.
 */
#include "errors/control_errors.h"

#include "ovt/activation.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/text.h"

namespace ovt::errors {

HRESULT ReportError(DWORD code, const char* text) {
    // Computed first so that every exit returns it: 30001 is 0x7531, which gives 0x800A7531.
    const HRESULT result = ControlError(code);
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return result;
    create->SetGUID(CLSID_ovtSmtpServer);
    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(CLSID_ovtSmtpServer, &progId)) && progId != nullptr) {
        create->SetSource(progId);
        CoTaskMemFree(progId);
    }
    std::u16string description = NarrowToWide(text != nullptr ? text : "");
    create->SetDescription(description.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        // The thread keeps its own reference, so both local ones are released.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return result;
}

}  // namespace ovt::errors
