// The General property page: its dialog, what it shows, how typing makes it
// dirty, and what Apply writes to the controls it edits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/property_page_dialog.h"
#include "ovt/ole.h"
#include "platform/ui/dialog.h"
#include "platform/ui/drawing_surface.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using platform::Dialog;
using platform::DialogItemKind;

class RecordingPageSite final : public IPropertyPageSite {
  public:
    std::vector<DWORD> status;
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            *object = static_cast<IPropertyPageSite*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT OnStatusChange(DWORD flags) override {
        status.push_back(flags);
        return S_OK;
    }
    HRESULT GetLocaleID(LCID* locale) override {
        *locale = 0x409;
        return S_OK;
    }
    HRESULT GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
    ULONG refs = 0;
};

// A page as a property frame holds it: created by class, with a site, over
// a frame window.
class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"Orvanta.SmtpServerPropPage_General", &clsid), S_OK);
        ASSERT_EQ(clsid, CLSID_SmtpServerPropPage_General);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                   page.put_void()),
                  S_OK);
        frame = platform::CreateChildWindow(nullptr, RECT{0, 0, 600, 400});
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(page->SetPageSite(&site), S_OK);
    }
    void TearDown() override {
        if (page) {
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
        }
        page.Reset();
        platform::DestroyWindow(frame);
        EXPECT_EQ(site.refs, 0u);
    }

    void Edit(std::vector<IovtSmtpServer*> controls) {
        std::vector<IUnknown*> objects(controls.begin(), controls.end());
        ASSERT_EQ(page->SetObjects(static_cast<ULONG>(objects.size()), objects.data()), S_OK);
    }
    Dialog* Open() {
        const RECT where{10, 20, 417, 191};
        EXPECT_EQ(page->Activate(frame, &where, FALSE), S_OK);
        return DialogShown();
    }
    Dialog* DialogShown() const {
        return Dialog::FromHandle(platform::FindChildWindow(frame, nullptr));
    }

    ComPtr<IPropertyPage> page;
    RecordingPageSite site;
    HWND frame = nullptr;
};

constexpr DWORD kDirtyValidate = PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE;

LONG PortOf(IovtSmtpServer* s) {
    LONG v = 0;
    s->get_Port(&v);
    return v;
}
LONG TimeoutOf(IovtSmtpServer* s) {
    LONG v = 0;
    s->get_Timeout(&v);
    return v;
}

TEST_F(PageTest, DescribesItselfToTheFrame) {
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.cb, sizeof(PROPPAGEINFO));
    EXPECT_EQ(std::u16string(info.pszTitle), u"General");
    EXPECT_EQ(std::u16string(info.pszDocString), u"Orvanta! COM Smtp Server Helpfile");
    EXPECT_EQ(std::u16string(info.pszHelpFile), u"ovtSmtpSrv.chm");
    EXPECT_EQ(info.dwHelpContext, 0u);
    // 271 x 105 dialog units at 6 x 13 pixels per 4 x 8 units.
    EXPECT_EQ(info.size.cx, 407);
    EXPECT_EQ(info.size.cy, 171);
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
}

TEST_F(PageTest, ActivateMakesDialog113WithItsControls) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    Edit({control.get()});
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->dialog_template().id, 113);
    EXPECT_EQ(platform::GetParent(dialog->handle()), frame);
    RECT placed{};
    platform::GetWindowRect(dialog->handle(), &placed);
    EXPECT_EQ(placed.left, 10);
    EXPECT_EQ(placed.bottom, 191);

    const struct {
        int id;
        DialogItemKind kind;
        const char* text;  // null: not compared
        RECT units;
    } expected[] = {
        {123, DialogItemKind::Picture, nullptr, {3, 2, 24, 22}},
        {201, DialogItemKind::Static, nullptr, {32, 6, 194, 14}},
        {202, DialogItemKind::Static, "Greeting Message", {8, 26, 66, 34}},
        {203, DialogItemKind::Static, "Goodbye Message", {8, 40, 72, 48}},
        {206, DialogItemKind::Static, "Bind IP", {8, 54, 32, 62}},
        {204, DialogItemKind::Static, "Port", {8, 68, 22, 76}},
        {205, DialogItemKind::Static, "Timeout", {8, 82, 34, 90}},
        {207, DialogItemKind::Edit, nullptr, {75, 24, 254, 37}},
        {208, DialogItemKind::Edit, nullptr, {75, 38, 254, 51}},
        {209, DialogItemKind::Edit, nullptr, {75, 52, 161, 65}},
        {210, DialogItemKind::Edit, nullptr, {75, 66, 106, 79}},
        {211, DialogItemKind::Edit, nullptr, {75, 80, 106, 93}},
        {-1, DialogItemKind::Picture, nullptr, {165, 54, 247, 103}},
    };
    ASSERT_EQ(dialog->items().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        const Dialog::Item& item = dialog->items()[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.kind, e.kind);
        if (e.text != nullptr) {
            EXPECT_EQ(item.text, e.text);
        }
        EXPECT_EQ(item.units.left, e.units.left);
        EXPECT_EQ(item.units.top, e.units.top);
        EXPECT_EQ(item.units.right, e.units.right);
        EXPECT_EQ(item.units.bottom, e.units.bottom);
        if (e.kind == DialogItemKind::Edit) {
            EXPECT_EQ(item.style,
                      platform::kItemBorder | platform::kItemTabStop | platform::kItemAutoHScroll);
        }
    }
    // The two pictures hold bitmaps 203 and 207 at their sizes.
    platform::BitmapInfo picture{}, banner{};
    ASSERT_TRUE(platform::GetBitmapInfo(dialog->FindItem(123)->bitmap, &picture));
    ASSERT_TRUE(platform::GetBitmapInfo(dialog->FindItem(-1)->bitmap, &banner));
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(banner.width, 123);
    EXPECT_EQ(banner.height, 80);
    EXPECT_FALSE(dialog->ItemText(201).empty());
}

TEST_F(PageTest, ANewControlShowsItsValuesAndThePageStaysClean) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    Edit({control.get()});
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ItemText(control::kPortEdit), "25");
    EXPECT_EQ(dialog->ItemText(control::kTimeoutEdit), "120");
    EXPECT_EQ(dialog->ItemText(control::kBindIPEdit), "");
    EXPECT_EQ(dialog->ItemText(control::kGreetingEdit), "Orvanta! COM Smtp server version 1.2.0.0");
    EXPECT_EQ(dialog->ItemText(control::kGoodbyeEdit), "Orvanta! COM Smtp server version 1.2.0.0");
    // Filling the edits sent their change notifications, and none counted.
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_TRUE(site.status.empty());
}

TEST_F(PageTest, TypingMakesThePageDirtyAndApplyWritesAndCleansIt) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    Edit({control.get()});
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->TypeText(control::kPortEdit, "2525"));
    EXPECT_EQ(page->IsPageDirty(), S_OK);
    EXPECT_EQ(site.status, std::vector<DWORD>(4, kDirtyValidate));  // one per key
    EXPECT_EQ(PortOf(control.get()), 25);                           // nothing written before Apply

    site.status.clear();
    ASSERT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(PortOf(control.get()), 2525);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(site.status, std::vector<DWORD>{kDirtyValidate});
}

TEST_F(PageTest, ApplyReadsNumbersAsDecimalsWithWrapAround) {
    const struct {
        const char* typed;
        LONG written;
        const char* shown_again;
    } cases[] = {
        {"30s", 30, "30"},
        {"abc", 0, "0"},
        {"", 0, "0"},
        {"  \t-5", -5, "4294967291"},
        {"+7x9", 7, "7"},
        {"4294967295", -1, "4294967295"},
        {"99999999999", 1215752191, "1215752191"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ComPtr<IovtSmtpServer> control = MakeServer();
        Edit({control.get()});
        Dialog* dialog = Open();
        ASSERT_NE(dialog, nullptr);
        dialog->TypeText(control::kTimeoutEdit, c.typed);
        ASSERT_EQ(page->Apply(), S_OK);
        EXPECT_EQ(TimeoutOf(control.get()), c.written);
        page->Deactivate();
        dialog = Open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->ItemText(control::kTimeoutEdit), c.shown_again);
        page->Deactivate();
    }
}

TEST_F(PageTest, ApplyWhileStartedKeepsPortAndBindIPAndWritesTheRest) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> control = StartServer(&port);
    ASSERT_TRUE(control);
    Edit({control.get()});
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ItemText(control::kPortEdit), std::to_string(port));
    dialog->TypeText(control::kGreetingEdit, "hello");
    dialog->TypeText(control::kGoodbyeEdit, "bye");
    dialog->TypeText(control::kBindIPEdit, "10.1.2.3");
    dialog->TypeText(control::kPortEdit, "1");
    dialog->TypeText(control::kTimeoutEdit, "77");
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(PortOf(control.get()), port);
    EXPECT_EQ(Text(control.get(), &IovtSmtpServer::get_BindIP), "127.0.0.1");
    EXPECT_EQ(Text(control.get(), &IovtSmtpServer::get_GreetingMessage), "hello");
    EXPECT_EQ(Text(control.get(), &IovtSmtpServer::get_GoodbyeMessage), "bye");
    EXPECT_EQ(TimeoutOf(control.get()), 77);
    // The refusals reach nobody: no error object is left behind.
    IErrorInfo* error = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &error), S_FALSE);
    control->Stop();
}

TEST_F(PageTest, ShowsTheFirstObjectAndWritesEveryObject) {
    ComPtr<IovtSmtpServer> first = MakeServer(), second = MakeServer();
    first->put_Port(1111);
    second->put_Port(2222);
    second->put_BindIP(Bstr(u"10.0.0.2").get());
    // An object without the control's interface is skipped.
    ComPtr<IUnknown> stranger;
    ASSERT_EQ(CoCreateInstance(CLSID_SmtpUsers, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               stranger.put_void()),
              S_OK);
    IUnknown* objects[] = {first.get(), stranger.get(), second.get()};
    ASSERT_EQ(page->SetObjects(3, objects), S_OK);
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ItemText(control::kPortEdit), "1111");
    dialog->TypeText(control::kGreetingEdit, "both");
    ASSERT_EQ(page->Apply(), S_OK);
    for (IovtSmtpServer* c : {first.get(), second.get()}) {
        EXPECT_EQ(Text(c, &IovtSmtpServer::get_GreetingMessage), "both");
        EXPECT_EQ(PortOf(c), 1111);
        EXPECT_EQ(Text(c, &IovtSmtpServer::get_BindIP), "");
        EXPECT_EQ(TimeoutOf(c), 120);
    }
}

TEST_F(PageTest, AFirstObjectWithoutTheControlLeavesTheEditsEmpty) {
    ComPtr<IUnknown> stranger;
    CoCreateInstance(CLSID_SmtpUsers, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                     stranger.put_void());
    IUnknown* objects[] = {stranger.get()};
    page->SetObjects(1, objects);
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ItemText(control::kPortEdit), "");
    EXPECT_EQ(dialog->ItemText(control::kGreetingEdit), "");
}

TEST_F(PageTest, ApplyTakesAtMost1023BytesOfAnEditAndNeverHalfACharacter) {
    const struct {
        std::string typed;
        std::string written;
    } cases[] = {
        {std::string(2000, 'x'), std::string(1023, 'x')},
        {std::string(1022, 'x') + "\xC3\xA9", std::string(1022, 'x')},  // é would not fit
        {std::string(1021, 'x') + "\xC3\xA9", std::string(1021, 'x') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        ComPtr<IovtSmtpServer> control = MakeServer();
        Edit({control.get()});
        Dialog* dialog = Open();
        ASSERT_NE(dialog, nullptr);
        dialog->TypeText(control::kGreetingEdit, c.typed);
        page->Apply();
        EXPECT_EQ(Text(control.get(), &IovtSmtpServer::get_GreetingMessage), c.written)
            << "typed " << c.typed.size() << " bytes";
        page->Deactivate();
    }
}

TEST_F(PageTest, DeactivateDestroysTheDialogAndKeepsWhatWasTyped) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    Edit({control.get()});
    const size_t objectsBefore = platform::LiveDrawingObjects();
    Dialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->visible);
    EXPECT_EQ(page->Show(SW_SHOW), S_OK);
    EXPECT_TRUE(dialog->visible);
    const RECT moved{5, 5, 412, 176};
    EXPECT_EQ(page->Move(&moved), S_OK);
    EXPECT_EQ(dialog->rect.left, 5);
    dialog->TypeText(control::kPortEdit, "2600");

    EXPECT_EQ(page->Deactivate(), S_OK);
    EXPECT_EQ(DialogShown(), nullptr);
    EXPECT_EQ(platform::LiveDrawingObjects(), objectsBefore);  // the pictures went too
    EXPECT_EQ(page->Show(SW_SHOW), E_UNEXPECTED);
    EXPECT_EQ(page->IsPageDirty(), S_OK);  // the flag stays with the page
    ASSERT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(PortOf(control.get()), 2600);
}

struct HelpCall {
    std::u16string file;
    uint32_t command = 0;
    uintptr_t data = 1;
};
void RecordHelp(void* context, const char16_t* file, uint32_t command, uintptr_t data) {
    *static_cast<HelpCall*>(context) = {file, command, data};
}

TEST_F(PageTest, HelpOpensTheHelpFileInTheGivenDirectory) {
    const struct {
        const char16_t* directory;
        std::u16string file;
    } cases[] = {
        {u"/opt/ovt/help", u"/opt/ovt/help/ovtSmtpSrv.chm"},
        {u"/opt/ovt/help/", u"/opt/ovt/help/ovtSmtpSrv.chm"},
        {nullptr, u"ovtSmtpSrv.chm"},
    };
    for (const auto& c : cases) {
        HelpCall seen;
        SetHelpViewerHandler(&RecordHelp, &seen);
        EXPECT_EQ(page->Help(c.directory), S_OK);
        SetHelpViewerHandler(nullptr, nullptr);
        EXPECT_EQ(seen.file, c.file);
        EXPECT_EQ(seen.command, HELP_CONTEXTPOPUP);
        EXPECT_EQ(seen.data, 0u);
    }
    EXPECT_EQ(page->Help(u"/nowhere"), S_OK);  // no viewer: nothing shown, still success
}

}  // namespace
}  // namespace ovt::test
