// The control's face: its pictures, how it draws itself, its fixed size and
// status, and its picture as data.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "control/bitmaps.h"
#include "ovt/ole.h"
#include "platform/ui/drawing_surface.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using platform::Color;

constexpr Color kBackground = platform::Rgb(0x12, 0x34, 0x56);

// The pixels of a bitmap resource, rows top-down.
struct Picture {
    int width = 0, height = 0, bits = 0;
    std::vector<Color> pixels;
    Color at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
Picture LoadPicture(int id) {
    Picture p;
    HBITMAP bitmap = control::LoadBitmapResource(id);
    platform::BitmapInfo info{};
    if (!platform::GetBitmapInfo(bitmap, &info)) return p;
    p.width = info.width;
    p.height = info.height;
    p.bits = info.bitsPerPixel;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(platform::GetBitmapPixel(bitmap, x, y));
    }
    platform::DeleteObject(bitmap);
    return p;
}

ComPtr<IViewObject> ViewOf(IovtSmtpServer* control) {
    ComPtr<IViewObject> view;
    control->QueryInterface(IID_IViewObject, view.put_void());
    return view;
}

HRESULT DrawOnto(IViewObject* view, platform::Surface* surface, const RECTL& bounds) {
    HDC dc = platform::CreateSurfaceDC(surface);
    HRESULT hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr,
                            nullptr, 0);
    platform::DeleteDC(dc);
    return hr;
}

TEST(Bitmaps, HaveTheirSizesAndColourDepths) {
    std::set<Color> palette(std::begin(control::kSixteenColours),
                            std::end(control::kSixteenColours));
    const struct {
        int id, width, height, bits;
    } cases[] = {{101, 16, 16, 4}, {203, 32, 32, 4}, {207, 123, 80, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Picture p = LoadPicture(c.id);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.bits, c.bits);
        std::set<Color> used(p.pixels.begin(), p.pixels.end());
        EXPECT_GT(used.size(), 2u);  // a picture, not a blank
        if (c.bits == 4) {
            for (Color colour : used) EXPECT_TRUE(palette.count(colour)) << std::hex << colour;
        }
    }
    EXPECT_EQ(control::LoadBitmapResource(102), nullptr);
}

TEST(Draw, CopiesBitmap203AtItsOwnSizeToTheTopLeftOfTheBoundsAndNothingElse) {
    const Picture picture = LoadPicture(203);
    ASSERT_EQ(picture.width, 32);
    const struct {
        const char* what;
        RECTL bounds;
    } cases[] = {
        {"bounds larger than the picture", {0, 0, 64, 64}},
        {"bounds smaller than the picture", {10, 5, 20, 15}},
        {"bounds reaching past the target", {-8, 40, 100, 100}},
    };
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IViewObject> view = ViewOf(control.get());
    ASSERT_TRUE(view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Surface target(64, 64, kBackground);
        ASSERT_EQ(DrawOnto(view.get(), &target, c.bounds), S_OK);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const int px = x - c.bounds.left, py = y - c.bounds.top;
                const bool inside = px >= 0 && py >= 0 && px < 32 && py < 32;
                const Color expected = inside ? picture.at(px, py) : kBackground;
                ASSERT_EQ(target.Pixel(x, y), expected) << "at " << x << "," << y;
            }
        }
    }
}

TEST(Draw, RepeatedDrawingLeavesTheDrawingObjectsAsTheyWere) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IViewObject> view = ViewOf(control.get());
    platform::Surface target(64, 64, kBackground);
    HDC dc = platform::CreateSurfaceDC(&target);
    const size_t before = platform::LiveDrawingObjects();
    const RECTL bounds{0, 0, 32, 32};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr,
                             nullptr, 0),
                  S_OK);
    }
    EXPECT_EQ(platform::LiveDrawingObjects(), before);
    platform::DeleteDC(dc);
}

TEST(Draw, RefusesAnAspectItHasNoPictureForAndAMissingTarget) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IViewObject> view = ViewOf(control.get());
    platform::Surface target(32, 32, kBackground);
    HDC dc = platform::CreateSurfaceDC(&target);
    const RECTL bounds{0, 0, 32, 32};
    EXPECT_EQ(
        view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
        DV_E_DVASPECT);
    EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, nullptr, &bounds, nullptr,
                         nullptr, 0),
              E_INVALIDARG);
    EXPECT_EQ(target.Pixel(0, 0), kBackground);
    platform::DeleteDC(dc);
}

TEST(Extent, Is32PixelsInHimetricAtTheScreensResolution) {
    const struct {
        int dpiX, dpiY;
        LONG cx, cy;
    } cases[] = {{96, 96, 847, 847}, {120, 144, 677, 564}, {72, 300, 1129, 271}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpiX);
        SetScreenResolution(c.dpiX, c.dpiY);
        ComPtr<IovtSmtpServer> control = MakeServer();
        SetScreenResolution(96, 96);
        ComPtr<IOleObject> object;
        ASSERT_EQ(control->QueryInterface(IID_IOleObject, object.put_void()), S_OK);
        SIZEL size{};
        ASSERT_EQ(object->GetExtent(DVASPECT_CONTENT, &size), S_OK);
        EXPECT_EQ(size.cx, c.cx);
        EXPECT_EQ(size.cy, c.cy);
        ComPtr<IViewObject2> view;
        control->QueryInterface(IID_IViewObject2, view.put_void());
        SIZEL viewed{};
        ASSERT_EQ(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &viewed), S_OK);
        EXPECT_EQ(viewed.cx, c.cx);
        EXPECT_EQ(viewed.cy, c.cy);
    }
}

TEST(Extent, AnotherSizeIsRefusedAndTheSameOneAccepted) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IOleObject> object;
    control->QueryInterface(IID_IOleObject, object.put_void());
    ComPtr<IQuickActivate> quick;
    control->QueryInterface(IID_IQuickActivate, quick.put_void());
    SIZEL doubled{1693, 1693};  // 64 x 64 pixels at 96 dpi
    EXPECT_EQ(object->SetExtent(DVASPECT_CONTENT, &doubled), E_FAIL);
    EXPECT_EQ(quick->SetContentExtent(&doubled), E_FAIL);
    SIZEL size{};
    object->GetExtent(DVASPECT_CONTENT, &size);
    EXPECT_EQ(size.cx, 847);
    EXPECT_EQ(size.cy, 847);
    SIZEL same{847, 847};
    EXPECT_EQ(object->SetExtent(DVASPECT_CONTENT, &same), S_OK);
}

TEST(Status, IsInvisibleAtRunTimeAndActivatesWhenVisible) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IOleObject> object;
    control->QueryInterface(IID_IOleObject, object.put_void());
    DWORD status = 0;
    ASSERT_EQ(object->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    EXPECT_EQ(status, 132497u);
    EXPECT_EQ(status, OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                          OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INVISIBLEATRUNTIME |
                          OLEMISC_SETCLIENTSITEFIRST);
}

TEST(PictureData, IsBitmap203AsADeviceIndependentBitmapInAStream) {
    const Picture picture = LoadPicture(203);
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IDataObject> data;
    ASSERT_EQ(control->QueryInterface(IID_IDataObject, data.put_void()), S_OK);
    FORMATETC format{CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM | TYMED_HGLOBAL};
    EXPECT_EQ(data->QueryGetData(&format), S_OK);
    STGMEDIUM medium{};
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ASSERT_EQ(medium.tymed, TYMED_ISTREAM);

    std::vector<uint8_t> bytes(sizeof(BITMAPINFOHEADER) + 32 * 32 * 4 + 1);
    ULONG got = 0;
    medium.pstm->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    ReleaseStgMedium(&medium);
    ASSERT_EQ(got, bytes.size() - 1);
    BITMAPINFOHEADER header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 32);
    EXPECT_EQ(header.biHeight, 32);  // bottom-up
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biCompression, BI_RGB);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const uint8_t* p = &bytes[40 + 4 * ((31 - y) * 32 + x)];
            const Color seen = platform::Rgb(p[2], p[1], p[0]);
            ASSERT_EQ(seen, picture.at(x, y)) << "at " << x << "," << y;
        }
    }

    const struct {
        FORMATETC format;
        HRESULT result;
    } refused[] = {
        {{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_FORMATETC},
        {{CF_DIB, nullptr, DVASPECT_ICON, -1, TYMED_ISTREAM}, DV_E_DVASPECT},
        {{CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_TYMED},
    };
    for (auto c : refused) {
        EXPECT_EQ(data->GetData(&c.format, &medium), c.result);
        EXPECT_EQ(medium.pstm, nullptr);
    }
}

}  // namespace
}  // namespace ovt::test
