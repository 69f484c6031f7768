// ovt-snapshot DIR [--scale N]: draws the server control's design-time
// picture and its General property page, and writes them to DIR as
// control.png and general-page.png.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovtSmtpSrv.h"
#include "platform/ui/dialog.h"
#include "platform/ui/drawing_surface.h"
#include "png_writer.h"

namespace {

using namespace ovt;

// Returns the exit status 1, so that main can report and leave in one statement; wrong usage exits
// with 2 instead.
int Fail(const std::string& what) {
    std::fprintf(stderr, "ovt-snapshot: %s\n", what.c_str());
    return 1;
}

// The control as a form shows it at design time: its 32 x 32 picture.
bool SnapshotControl(IovtSmtpServer* control, const std::string& path, int scale) {
    ComPtr<IViewObject> view;
    if (FAILED(control->QueryInterface(IID_IViewObject, view.put_void()))) return false;
    // The picture is drawn at its natural size on white. `scale` is applied when the file is
    // written: 4 makes it 128 x 128.
    platform::Surface surface(32, 32, platform::Rgb(0xFF, 0xFF, 0xFF));
    HDC dc = platform::CreateSurfaceDC(&surface);
    const RECTL bounds{0, 0, 32, 32};
    const HRESULT hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds,
                                  nullptr, nullptr, 0);
    // Released before `hr` is looked at, so a failed Draw does not leak it.
    platform::DeleteDC(dc);
    return SUCCEEDED(hr) && snapshot::WritePng(path, surface, scale);
}

// The General page as a property frame shows it for a new control.
bool SnapshotPage(IovtSmtpServer* control, const std::string& path, int scale) {
    ComPtr<IPropertyPage> page;
    if (FAILED(CoCreateInstance(CLSID_SmtpServerPropPage_General, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPropertyPage, page.put_void()))) {
        return false;
    }
    PROPPAGEINFO info{};
    if (FAILED(page->GetPageInfo(&info))) return false;
    const SIZE size = info.size;
    // The strings GetPageInfo returns belong to the caller. CoTaskMemFree accepts null, so strings
    // the page left out need no check.
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);

    // Stands in for the property frame: the page puts its own window inside this one, at the size
    // it asked for.
    HWND frame = platform::CreateChildWindow(nullptr, RECT{0, 0, size.cx, size.cy});
    IUnknown* objects[] = {control};
    // Given before Activate, so the page knows its control by the time it is shown.
    page->SetObjects(1, objects);
    const RECT where{0, 0, size.cx, size.cy};
    bool written = false;
    if (SUCCEEDED(page->Activate(frame, &where, FALSE)) && SUCCEEDED(page->Show(SW_SHOW))) {
        // The page hands out no window handle, so its dialog is looked up as a child of the frame.
        // If none is found, nothing is written and the result is false.
        const auto* dialog =
            platform::Dialog::FromHandle(platform::FindChildWindow(frame, nullptr));
        if (dialog != nullptr) {
            platform::Surface surface(size.cx, size.cy);
            HDC dc = platform::CreateSurfaceDC(&surface);
            platform::PaintDialog(*dialog, dc, 0, 0);
            platform::DeleteDC(dc);
            written = snapshot::WritePng(path, surface, scale);
        }
    }
    // Runs after a failed Activate or Show too. The page is taken down before the frame that holds
    // its window goes, and the empty object list makes it let go of the control.
    page->Deactivate();
    page->SetObjects(0, nullptr);
    platform::DestroyWindow(frame);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    int scale = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which the range check then refuses.
            scale = std::atoi(argv[++i]);
            if (scale < 1 || scale > 16) return Fail("--scale takes 1 to 16");
        } else if (directory.empty()) {
            directory = argv[i];
        } else {
            // A second directory is a usage error; clearing the first leads to the usage message
            // below.
            directory.clear();
            break;
        }
    }
    if (directory.empty()) {
        std::fprintf(stderr, "usage: ovt-snapshot DIR [--scale N]\n");
        return 2;
    }
    // Makes one level only: the parent must exist. A directory left from an earlier run is used
    // again.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail("cannot make " + directory + ": " + std::strerror(errno));
    }
    ComPtr<IovtSmtpServer> control;
    if (FAILED(CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IovtSmtpServer, control.put_void()))) {
        return Fail("cannot create the server control");
    }
    const std::string controlPath = directory + "/control.png";
    const std::string pagePath = directory + "/general-page.png";
    if (!SnapshotControl(control.get(), controlPath, scale)) {
        return Fail("cannot write " + controlPath);
    }
    // The control's picture is already on disk by now and stays there if the page fails; the paths
    // are printed once both are written.
    if (!SnapshotPage(control.get(), pagePath, scale)) return Fail("cannot write " + pagePath);
    std::printf("%s\n%s\n", controlPath.c_str(), pagePath.c_str());
    return 0;
}
