// The control in a container: the interfaces it answers, its client site,
// its verb, and what the verb does in design mode and at run time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/property_page_dialog.h"
#include "ovt/ole.h"
#include "platform/ui/dialog.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// COM's identity rule: asking any interface of one object for IUnknown must yield the same
// pointer. The loop goes from each interface back to IUnknown and to IovtSmtpServer, so an
// interface served by a separate helper object with its own identity would fail here.
TEST(ControlInterfaces, AnswersTheContainersInterfacesAsOneObject) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    const IID* answered[] = {
        &IID_IViewObjectEx,
        &IID_IViewObject2,
        &IID_IViewObject,
        &IID_IOleInPlaceObjectWindowless,
        &IID_IOleInPlaceObject,
        &IID_IOleWindow,
        &IID_IOleInPlaceActiveObject,
        &IID_IOleControl,
        &IID_IOleObject,
        &IID_IPersistStreamInit,
        &IID_IPersist,
        &IID_ISupportErrorInfo,
        &IID_IConnectionPointContainer,
        &IID_ISpecifyPropertyPages,
        &IID_IQuickActivate,
        &IID_IPersistStorage,
        &IID_IDataObject,
    };
    for (const IID* iid : answered) {
        // The first field of the IID tells which of the listed interfaces a failure belongs to.
        SCOPED_TRACE(iid->Data1);
        ComPtr<IUnknown> p;
        ASSERT_EQ(control->QueryInterface(*iid, p.put_void()), S_OK);
        ComPtr<IUnknown> back;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
        EXPECT_EQ(back.get(), identity.get());
        ComPtr<IovtSmtpServer> again;
        EXPECT_EQ(p->QueryInterface(IID_IovtSmtpServer, again.put_void()), S_OK);
        EXPECT_EQ(again.get(), control.get());
    }
    // Property bag persistence is deliberately absent from the list above: the refusal is part of
    // the expected behaviour, and a container that probes for it must get E_NOINTERFACE.
    ComPtr<IUnknown> bag;
    EXPECT_EQ(control->QueryInterface(IID_IPersistPropertyBag, bag.put_void()), E_NOINTERFACE);
}

TEST(ControlInterfaces, ReferencesThroughEveryInterfaceKeepTheControlAlive) {
    ComPtr<IOleObject> object;
    {
        // The first reference lives in this inner scope, so it is released before the object is
        // used again.
        ComPtr<IovtSmtpServer> control = MakeServer();
        control->QueryInterface(IID_IOleObject, object.put_void());
    }
    // Only the IOleObject reference is left; the control still works through it.
    ComPtr<IovtSmtpServer> control;
    ASSERT_EQ(object->QueryInterface(IID_IovtSmtpServer, control.put_void()), S_OK);
    // Zero is not the default port, so reading 25 shows that the getter really answered through
    // the surviving object.
    LONG port = 0;
    EXPECT_EQ(control->get_Port(&port), S_OK);
    EXPECT_EQ(port, 25);
}

TEST(Verbs, TheControlOffersPropertiesOnTheContainersMenu) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IOleObject> object;
    control->QueryInterface(IID_IOleObject, object.put_void());
    ComPtr<IEnumOLEVERB> verbs;
    ASSERT_EQ(object->EnumVerbs(verbs.put()), S_OK);
    OLEVERB verb[2]{};
    ULONG fetched = 0;
    // Two verbs are requested where one exists. S_FALSE with a count of 1 therefore proves that
    // the list ends after the first verb; a request for one could not tell.
    EXPECT_EQ(verbs->Next(2, verb, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    // Verb 0 is OLEIVERB_PRIMARY, so the menu entry and a container's default action are the same
    // verb.
    EXPECT_EQ(verb[0].lVerb, 0);
    EXPECT_EQ(std::u16string(verb[0].lpszVerbName), u"&Properties...");
    EXPECT_EQ(verb[0].fuFlags, 0u);
    EXPECT_EQ(verb[0].grfAttribs, OLEVERBATTRIB_ONCONTAINERMENU);
    // The enumerator hands over the name in task memory, and the caller has to free it.
    CoTaskMemFree(verb[0].lpszVerbName);
    // Back at the start, skipping one verb succeeds and leaves nothing, so the next fetch reports
    // S_FALSE and sets the count to 0.
    ASSERT_EQ(verbs->Reset(), S_OK);
    EXPECT_EQ(verbs->Skip(1), S_OK);
    EXPECT_EQ(verbs->Next(1, verb, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

// What a container's site offers the control: the ambient UserMode (as
// false, as true, failing, or no ambient properties at all), in-place
// activation in a window of the container's.
enum class Ambient { DesignMode, UserMode, Failing, None };

// One stack object plays client site, in-place site and ambient dispatch. It counts references
// without ever deleting itself, so a test must detach it from the control before it goes out of
// scope and can check the count for leaks.
class Site final : public IOleClientSite, public IOleInPlaceSite, public IDispatch {
  public:
    explicit Site(Ambient ambient) : ambient_(ambient) {
        window = platform::CreateChildWindow(nullptr, RECT{0, 0, 640, 480});
    }
    ~Site() { platform::DestroyWindow(window); }

    HWND window;
    // A 32 by 32 rectangle away from the origin, so a control window placed at 0,0 would be
    // noticed.
    RECT position{20, 30, 52, 62};
    // Notifications in the order they arrived. Only the methods that go through Call are recorded;
    // the others answer silently.
    std::vector<std::string> calls;
    // Starts at 0 because the test's own hold on the site is not counted: the number is exactly
    // the references others have taken.
    ULONG refs = 0;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        // Each of the three bases brings its own IUnknown, so one of them has to be chosen;
        // IUnknown is answered with the IOleClientSite part. With Ambient::None the dispatch
        // interface is refused here, before any property can be asked for.
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *object = static_cast<IOleClientSite*>(this);
        } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
            *object = static_cast<IOleInPlaceSite*>(this);
        } else if (riid == IID_IDispatch && ambient_ != Ambient::None) {
            *object = static_cast<IDispatch*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ++refs;
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching 0 destroys nothing, as the site belongs to the test's stack frame.
    ULONG Release() override { return --refs; }

    // IOleClientSite
    HRESULT SaveObject() override { return Call("SaveObject"); }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    HRESULT ShowObject() override { return Call("ShowObject"); }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow, IOleInPlaceSite
    HRESULT GetWindow(HWND* w) override {
        *w = window;
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override { return Call("OnInPlaceActivate"); }
    HRESULT OnUIActivate() override { return Call("OnUIActivate"); }
    // No frame or document window is offered, and the clip rectangle equals the position, so the
    // whole control is visible.
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT pos,
                             LPRECT clip, OLEINPLACEFRAMEINFO*) override {
        *frame = nullptr;
        *document = nullptr;
        *pos = position;
        *clip = position;
        return S_OK;
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return Call("OnUIDeactivate"); }
    HRESULT OnInPlaceDeactivate() override { return Call("OnInPlaceDeactivate"); }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(LPCRECT) override { return E_NOTIMPL; }

    // IDispatch: the ambient properties.
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        // Ambient::Failing gets this far, unlike Ambient::None: the container has a dispatch
        // interface, but reading UserMode from it fails. The control has to cope with both.
        if (id != DISPID_AMBIENT_USERMODE || ambient_ == Ambient::Failing ||
            (flags & DISPATCH_PROPERTYGET) == 0 || result == nullptr) {
            return DISP_E_MEMBERNOTFOUND;
        }
        result->vt = VT_BOOL;
        result->boolVal = ambient_ == Ambient::UserMode ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

  private:
    HRESULT Call(const char* name) {
        calls.push_back(name);
        return S_OK;
    }
    Ambient ambient_;
};

// The host's property frame: records what it is asked to show and, as a
// real frame would, opens each page over the objects.
struct FrameSeen {
    // Counts calls of the handler, not pages, so one request with several pages would still add 1.
    int opened = 0;
    std::vector<CLSID> pages;
    // Borrowed pointers without a reference of their own, kept only to compare identities.
    std::vector<IUnknown*> objects;
    std::string portShown;
};

// The context is the FrameSeen that was registered along with the handler. The function walks each
// page through its life cycle: create, set objects, activate, read, deactivate, release the
// objects.
HRESULT ShowFrame(void* context, const PropertyFrameRequest& request) {
    auto* seen = static_cast<FrameSeen*>(context);
    ++seen->opened;
    // The arrays are copied so that the test can still compare them after the handler has
    // returned.
    seen->pages.assign(request.pages, request.pages + request.pageCount);
    seen->objects.assign(request.objects, request.objects + request.objectCount);
    for (const CLSID& clsid : seen->pages) {
        ComPtr<IPropertyPage> page;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                      page.put_void());
        if (FAILED(hr)) return hr;
        // The page needs its objects before activation, since its dialog shows values taken from
        // them.
        page->SetObjects(request.objectCount, request.objects);
        HWND frame = platform::CreateChildWindow(request.owner, RECT{0, 0, 420, 200});
        page->Activate(frame, nullptr, TRUE);
        // The page's dialog is looked up as a child of the frame just made. The text must be read
        // now, while the page is active; if no dialog is found, portShown stays empty and the
        // test's comparison fails.
        if (auto* d = platform::Dialog::FromHandle(platform::FindChildWindow(frame, nullptr))) {
            seen->portShown = d->ItemText(control::kPortEdit);
        }
        // Deactivation comes before the frame window is destroyed, and the empty object list makes
        // the page let go of the control.
        page->Deactivate();
        page->SetObjects(0, nullptr);
        platform::DestroyWindow(frame);
    }
    return S_OK;
}

// Gives each test a control with a known port and a registered property frame. The control
// outlives a Site declared in a test body, which is why the tests set the client site to null
// before they end.
class VerbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        control = MakeServer();
        ASSERT_EQ(control->QueryInterface(IID_IOleObject, object.put_void()), S_OK);
        // Unlike the default of 25, so a page showing 2626 must have read this control.
        control->put_Port(2626);
        SetPropertyFrameHandler(&ShowFrame, &frame);
    }
    // The registered handler holds a pointer to the frame member, so it is removed before the
    // fixture is destroyed.
    void TearDown() override { SetPropertyFrameHandler(nullptr, nullptr); }

    // Null while the control is not active in place: w keeps its initial value when GetWindow
    // supplies no window.
    HWND ControlWindow() {
        ComPtr<IOleInPlaceObject> inPlace;
        control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void());
        HWND w = nullptr;
        inPlace->GetWindow(&w);
        return w;
    }

    ComPtr<IovtSmtpServer> control;
    ComPtr<IOleObject> object;
    FrameSeen frame;
};

// Only a container that clearly says UserMode is false gets the property page. A failing or
// missing ambient property counts as run time, so the control is activated instead.
TEST_F(VerbTest, TheVerbOpensThePageInDesignModeAndActivatesInPlaceOtherwise) {
    const struct {
        Ambient ambient;
        bool opensPage;
    } cases[] = {
        {Ambient::DesignMode, true},
        {Ambient::UserMode, false},
        {Ambient::Failing, false},
        {Ambient::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ambient));
        // Assigning in place clears the previous case's results while keeping the address the
        // handler was registered with.
        frame = FrameSeen{};
        Site site(c.ambient);
        ASSERT_EQ(object->SetClientSite(&site), S_OK);
        // A failed ASSERT returns from the enclosing function. Inside this lambda it leaves only
        // the lambda, so the cleanup below still detaches the site before it is destroyed.
        [&] {
            EXPECT_EQ(object->DoVerb(OLEIVERB_PRIMARY, nullptr, &site, -1, site.window, nullptr),
                      S_OK);
            if (c.opensPage) {
                EXPECT_EQ(frame.opened, 1);
                EXPECT_EQ(frame.pages, std::vector<CLSID>{CLSID_SmtpServerPropPage_General});
                ComPtr<IUnknown> identity;
                control->QueryInterface(IID_IUnknown, identity.put_void());
                // The page is handed the control's identity pointer, not whichever interface
                // DoVerb was called on.
                EXPECT_EQ(frame.objects, std::vector<IUnknown*>{identity.get()});
                EXPECT_EQ(frame.portShown, "2626");
                EXPECT_EQ(ControlWindow(), nullptr);
                EXPECT_TRUE(site.calls.empty());
            } else {
                EXPECT_EQ(frame.opened, 0);
                HWND window = ControlWindow();
                ASSERT_NE(window, nullptr);
                EXPECT_EQ(platform::GetParent(window), site.window);
                RECT placed{};
                platform::GetWindowRect(window, &placed);
                // The container window sits at 0,0, so the rectangle can be compared with the
                // site's position directly: left 20, bottom 62.
                EXPECT_EQ(placed.left, site.position.left);
                EXPECT_EQ(placed.bottom, site.position.bottom);
                // The whole vector is compared, so the order counts and an OnUIActivate call would
                // fail: the primary verb activates in place without taking the user interface.
                EXPECT_EQ(site.calls,
                          (std::vector<std::string>{"OnInPlaceActivate", "ShowObject"}));

                ComPtr<IOleInPlaceObject> inPlace;
                control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void());
                EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK);
                EXPECT_FALSE(platform::IsWindow(window));
                EXPECT_EQ(site.calls.back(), "OnInPlaceDeactivate");
            }
        }();
        // Whatever happened above, the site goes before the control does.
        ComPtr<IOleInPlaceObject> inPlace;
        control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void());
        // Needed when the lambda ended early with the control still active. In the other cases it
        // finds nothing to deactivate, so its result is not checked.
        inPlace->InPlaceDeactivate();
        ASSERT_EQ(object->SetClientSite(nullptr), S_OK);
        EXPECT_EQ(site.refs, 0u);  // the control holds nothing of the site
    }
}

TEST_F(VerbTest, ThePropertiesVerbAlwaysOpensThePage) {
    // A run-time site on purpose: here the primary verb would activate in place, so an opened page
    // can only come from the properties verb.
    Site site(Ambient::UserMode);
    object->SetClientSite(&site);
    EXPECT_EQ(object->DoVerb(OLEIVERB_PROPERTIES, nullptr, &site, -1, site.window, nullptr), S_OK);
    EXPECT_EQ(frame.opened, 1);
    object->SetClientSite(nullptr);
}

TEST_F(VerbTest, WithoutAFrameHandlerTheVerbStillSucceeds) {
    SetPropertyFrameHandler(nullptr, nullptr);
    // Design mode is the case in which the primary verb would open the page. With no handler there
    // is nobody to show it, yet the container still gets S_OK.
    Site site(Ambient::DesignMode);
    object->SetClientSite(&site);
    EXPECT_EQ(object->DoVerb(OLEIVERB_PRIMARY, nullptr, &site, -1, site.window, nullptr), S_OK);
    EXPECT_EQ(frame.opened, 0);
    object->SetClientSite(nullptr);
}

TEST_F(VerbTest, TheClientSiteIsKeptUntilReplaced) {
    Site first(Ambient::None), second(Ambient::None);
    ASSERT_EQ(object->SetClientSite(&first), S_OK);
    ComPtr<IOleClientSite> seen;
    ASSERT_EQ(object->GetClientSite(seen.put()), S_OK);
    // The cast selects the IOleClientSite part of the site, since that is the pointer the control
    // was given.
    EXPECT_EQ(seen.get(), static_cast<IOleClientSite*>(&first));
    // GetClientSite returned a reference of its own. It has to go before counting, or first.refs
    // would be 2 instead of the control's 1.
    seen.Reset();
    EXPECT_EQ(first.refs, 1u);
    ASSERT_EQ(object->SetClientSite(&second), S_OK);
    EXPECT_EQ(first.refs, 0u);
    EXPECT_EQ(second.refs, 1u);
    object->SetClientSite(nullptr);
    EXPECT_EQ(second.refs, 0u);
}

TEST_F(VerbTest, CloseLeavesInPlaceActivationAndAsksToSaveADirtyControl) {
    Site site(Ambient::UserMode);
    object->SetClientSite(&site);
    ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, -1, site.window, nullptr),
              S_OK);
    ASSERT_NE(ControlWindow(), nullptr);
    EXPECT_EQ(object->Close(OLECLOSE_SAVEIFDIRTY), S_OK);  // the new control needs saving
    EXPECT_EQ(ControlWindow(), nullptr);
    // The order matters: the control leaves its window first and only then asks the site to save
    // it.
    EXPECT_EQ(site.calls, (std::vector<std::string>{"OnInPlaceActivate", "ShowObject",
                                                    "OnInPlaceDeactivate", "SaveObject"}));
    object->SetClientSite(nullptr);
}

}  // namespace
}  // namespace ovt::test
