// The General property page: shows the first object's greeting, goodbye,
// bind address, port and timeout in dialog 113, and writes what the user
// typed to every object it edits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ovt/ole.h"
#include "platform/com/com_object.h"
#include "platform/ui/dialog.h"

namespace ovt::control {

// A number as the page reads it from an edit: leading white space skipped,
// an optional sign, then decimal digits up to the first other character,
// with 32-bit wrap-around (4294967295 gives -1); no digits give 0.
LONG ParseEditNumber(const std::string& text);

class SmtpServerPropPage_General final : public platform::ComObjectRoot,
                                         public IPropertyPage,
                                         private platform::DialogHandler {
  public:
    explicit SmtpServerPropPage_General(IUnknown* outer = nullptr);

    OVT_IUNKNOWN_DELEGATION

    // IPropertyPage
    HRESULT SetPageSite(IPropertyPageSite* site) override;
    HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    HRESULT Deactivate() override;
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT SetObjects(ULONG count, IUnknown** objects) override;
    HRESULT Show(UINT command) override;
    HRESULT Move(LPCRECT rect) override;
    HRESULT IsPageDirty() override;
    HRESULT Apply() override;
    HRESULT Help(LPCOLESTR helpDirectory) override;
    HRESULT TranslateAccelerator(MSG* msg) override;

  private:
    // The five edits' texts, in the order Apply writes them.
    using EditTexts = std::array<std::string, 5>;

    ~SmtpServerPropPage_General() override;
    void* FindInterface(REFIID riid) override;
    void OnCommand(platform::Dialog& dialog, int id, uint16_t code) override;

    platform::Dialog* dialog() const;
    void Fill(platform::Dialog& dialog);
    // The edits' texts as the page reads them: at most 1023 bytes each.
    static EditTexts ReadEdits(const platform::Dialog& dialog);
    void ReleaseObjects();

    IPropertyPageSite* site_ = nullptr;
    std::vector<IUnknown*> objects_;
    HWND window_ = nullptr;
    bool dirty_ = false;
    bool filling_ = false;
    // What the edits held when the dialog was last destroyed, for an Apply
    // that comes after Deactivate.
    std::optional<EditTexts> kept_;
};

}  // namespace ovt::control
