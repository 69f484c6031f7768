#include "control/property_page.h"

#include <string>

#include "control/bitmaps.h"
#include "control/property_page_dialog.h"
#include "ovt/host.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/text.h"
#include "platform/ui/host_handlers.h"

namespace ovt::control {

namespace {

constexpr int kEditIds[5] = {kGreetingEdit, kGoodbyeEdit, kBindIPEdit, kPortEdit, kTimeoutEdit};
constexpr DWORD kEditedStatus = PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE;
// An edit's text is read into an area of this many bytes, its NUL included.
constexpr int kEditTextArea = 1024;

bool IsPageEdit(int id) {
    return id >= kGreetingEdit && id <= kTimeoutEdit;
}

LPOLESTR TaskString(std::u16string_view text) {
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return nullptr;
    text.copy(copy, text.size());
    copy[text.size()] = 0;
    return copy;
}

// "%lu" of a 32-bit value: the value as an unsigned decimal number.
std::string UnsignedText(LONG value) {
    return std::to_string(static_cast<uint32_t>(value));
}

std::string TextOf(IovtSmtpServer* server, HRESULT (IovtSmtpServer::*get)(BSTR*)) {
    Bstr value;
    if (FAILED((server->*get)(value.put()))) return std::string();
    return value.utf8();
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

LONG ParseEditNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<LONG>(value);
}

SmtpServerPropPage_General::SmtpServerPropPage_General(IUnknown* outer) : ComObjectRoot(outer) {}

SmtpServerPropPage_General::~SmtpServerPropPage_General() {
    if (platform::Dialog* d = dialog()) platform::DestroyWindow(d->handle());
    ReleaseObjects();
    if (site_ != nullptr) site_->Release();
}

void* SmtpServerPropPage_General::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IPropertyPage) return static_cast<IPropertyPage*>(this);
    return nullptr;
}

platform::Dialog* SmtpServerPropPage_General::dialog() const {
    return platform::Dialog::FromHandle(window_);
}

void SmtpServerPropPage_General::ReleaseObjects() {
    for (IUnknown* object : objects_) object->Release();
    objects_.clear();
}

HRESULT SmtpServerPropPage_General::SetPageSite(IPropertyPageSite* site) {
    if (site != nullptr) site->AddRef();
    if (site_ != nullptr) site_->Release();
    site_ = site;
    return S_OK;
}

HRESULT SmtpServerPropPage_General::SetObjects(ULONG count, IUnknown** objects) {
    if (count > 0 && objects == nullptr) return E_POINTER;
    ReleaseObjects();
    for (ULONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr) continue;
        objects[i]->AddRef();
        objects_.push_back(objects[i]);
    }
    dirty_ = false;
    kept_.reset();
    return S_OK;
}

HRESULT SmtpServerPropPage_General::Activate(HWND parent, LPCRECT rect, BOOL) {
    if (dialog() != nullptr) return E_UNEXPECTED;
    if (parent != nullptr && !platform::IsWindow(parent)) return E_INVALIDARG;
    window_ = platform::Dialog::Create(GeneralPageDialog(), parent, this, &LoadBitmapResource);
    platform::Dialog* d = dialog();
    if (d == nullptr) return E_OUTOFMEMORY;
    if (rect != nullptr) platform::MoveWindow(window_, *rect);
    kept_.reset();
    dirty_ = false;
    if (objects_.empty()) return S_OK;
    filling_ = true;
    Fill(*d);
    filling_ = false;
    return S_OK;
}

SmtpServerPropPage_General::EditTexts SmtpServerPropPage_General::ReadEdits(
    const platform::Dialog& d) {
    EditTexts texts;
    char area[kEditTextArea];
    for (size_t i = 0; i < texts.size(); ++i) {
        d.GetItemText(kEditIds[i], area, kEditTextArea);
        texts[i] = area;
    }
    return texts;
}

void SmtpServerPropPage_General::Fill(platform::Dialog& d) {
    ComPtr<IovtSmtpServer> server;
    if (FAILED(objects_.front()->QueryInterface(IID_IovtSmtpServer, server.put_void())) ||
        !server) {
        return;  // the edits stay empty
    }
    LONG port = 0, timeout = 0;
    d.SetItemText(kGreetingEdit, TextOf(server.get(), &IovtSmtpServer::get_GreetingMessage));
    d.SetItemText(kGoodbyeEdit, TextOf(server.get(), &IovtSmtpServer::get_GoodbyeMessage));
    d.SetItemText(kBindIPEdit, TextOf(server.get(), &IovtSmtpServer::get_BindIP));
    if (SUCCEEDED(server->get_Port(&port))) d.SetItemText(kPortEdit, UnsignedText(port));
    if (SUCCEEDED(server->get_Timeout(&timeout))) {
        d.SetItemText(kTimeoutEdit, UnsignedText(timeout));
    }
}

void SmtpServerPropPage_General::OnCommand(platform::Dialog&, int id, uint16_t code) {
    if (code != platform::EN_CHANGE || !IsPageEdit(id) || filling_) return;
    dirty_ = true;
    if (site_ != nullptr) site_->OnStatusChange(kEditedStatus);
}

HRESULT SmtpServerPropPage_General::Deactivate() {
    platform::Dialog* d = dialog();
    if (d != nullptr) {
        kept_ = ReadEdits(*d);
        platform::DestroyWindow(d->handle());
    }
    window_ = nullptr;
    return S_OK;
}

HRESULT SmtpServerPropPage_General::GetPageInfo(PROPPAGEINFO* info) {
    if (info == nullptr) return E_POINTER;
    const platform::DialogTemplate& t = GeneralPageDialog();
    *info = PROPPAGEINFO{};
    info->cb = sizeof(PROPPAGEINFO);
    info->pszTitle = TaskString(kGeneralPageTitle);
    info->size = platform::DialogSizeToPixels(t.cx, t.cy);
    info->pszDocString = TaskString(kGeneralPageDocString);
    info->pszHelpFile = TaskString(kGeneralPageHelpFile);
    info->dwHelpContext = 0;
    if (info->pszTitle == nullptr || info->pszDocString == nullptr ||
        info->pszHelpFile == nullptr) {
        CoTaskMemFree(info->pszTitle);
        CoTaskMemFree(info->pszDocString);
        CoTaskMemFree(info->pszHelpFile);
        *info = PROPPAGEINFO{};
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SmtpServerPropPage_General::Show(UINT command) {
    if (dialog() == nullptr) return E_UNEXPECTED;
    platform::ShowWindow(window_, command);
    return S_OK;
}

HRESULT SmtpServerPropPage_General::Move(LPCRECT rect) {
    if (rect == nullptr) return E_POINTER;
    if (dialog() == nullptr) return E_UNEXPECTED;
    platform::MoveWindow(window_, *rect);
    return S_OK;
}

HRESULT SmtpServerPropPage_General::IsPageDirty() {
    return dirty_ ? S_OK : S_FALSE;
}

HRESULT SmtpServerPropPage_General::Apply() {
    std::optional<EditTexts> texts = kept_;
    if (platform::Dialog* d = dialog()) texts = ReadEdits(*d);
    if (texts) {
        const Bstr greeting = Bstr::FromUtf8((*texts)[0]);
        const Bstr goodbye = Bstr::FromUtf8((*texts)[1]);
        const Bstr bindIP = Bstr::FromUtf8((*texts)[2]);
        const LONG port = ParseEditNumber((*texts)[3]);
        const LONG timeout = ParseEditNumber((*texts)[4]);
        // A write the control refuses leaves that property as it was and the
        // writes after it still happen; the page reports nothing of it, so
        // the refusal's error object is dropped.
        auto quietly = [](HRESULT hr) {
            if (FAILED(hr)) SetErrorInfo(0, nullptr);
        };
        for (IUnknown* object : objects_) {
            ComPtr<IovtSmtpServer> server;
            if (FAILED(object->QueryInterface(IID_IovtSmtpServer, server.put_void())) || !server) {
                continue;
            }
            quietly(server->put_GreetingMessage(greeting.get()));
            quietly(server->put_GoodbyeMessage(goodbye.get()));
            quietly(server->put_BindIP(bindIP.get()));
            quietly(server->put_Port(port));
            quietly(server->put_Timeout(timeout));
        }
    }
    dirty_ = false;
    if (site_ != nullptr) site_->OnStatusChange(kEditedStatus);
    return S_OK;
}

HRESULT SmtpServerPropPage_General::Help(LPCOLESTR helpDirectory) {
    std::u16string path = helpDirectory != nullptr ? helpDirectory : u"";
    if (!path.empty() && path.back() != u'/') path += u'/';
    path += kGeneralPageHelpFile;
    platform::ShowHelp(path.c_str(), HELP_CONTEXTPOPUP, 0);
    return S_OK;
}

HRESULT SmtpServerPropPage_General::TranslateAccelerator(MSG* msg) {
    return msg == nullptr ? E_POINTER : S_FALSE;  // the page translates no keys
}

}  // namespace ovt::control
