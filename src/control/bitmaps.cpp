// The pictures: two 16-colour icons of an envelope with an arrow coming in,
// kept as rows of palette indices, and the page banner, drawn from code.
#include "control/bitmaps.h"

#include <vector>

namespace ovt::control {

using platform::Color;
using platform::Rgb;

const Color kSixteenColours[16] = {
    Rgb(0x00, 0x00, 0x00), Rgb(0x80, 0x00, 0x00), Rgb(0x00, 0x80, 0x00), Rgb(0x80, 0x80, 0x00),
    Rgb(0x00, 0x00, 0x80), Rgb(0x80, 0x00, 0x80), Rgb(0x00, 0x80, 0x80), Rgb(0xC0, 0xC0, 0xC0),
    Rgb(0x80, 0x80, 0x80), Rgb(0xFF, 0x00, 0x00), Rgb(0x00, 0xFF, 0x00), Rgb(0xFF, 0xFF, 0x00),
    Rgb(0x00, 0x00, 0xFF), Rgb(0xFF, 0x00, 0xFF), Rgb(0x00, 0xFF, 0xFF), Rgb(0xFF, 0xFF, 0xFF),
};

namespace {

// One hexadecimal digit per pixel: the palette index.
constexpr const char* kToolboxRows[16] = {
    "7777777C77777777", "77CCCCCCC7777777", "7777777C77777777", "7777777777777777",
    "7000000000000007", "704FFFFFFFFFF408", "70F4FFFFFFF99F08", "70FF44FFFF499F08",
    "70FFFF4FF4FFFF08", "70FFFFF44FFFFF08", "70FFFFFFFFFFFF08", "70FFFFFFFFFFFF08",
    "7000000000000008", "7788888888888888", "7777777777777777", "7777777777777777",
};

constexpr const char* kControlRows[32] = {
    "77777777777777777777777777777777", "7777777777777777C777777777777777",
    "7777777777777777CC77777777777777", "7777777777777777CCC7777777777777",
    "7777CCCCCCCCCCCCCCCC777777777777", "7777CCCCCCCCCCCCCCCC777777777777",
    "7777777777777777CCC7777777777777", "7777777777777777CC77777777777777",
    "7777777777777777C777777777777777", "77777777777777777777777777777777",
    "77000000000000000000000000007777", "7704FFFFFFFFFFFFFFFFFFFFFF407777",
    "770F4FFFFFFFFFFFFFFFFFFFF4F08877", "770FF44FFFFFFFFFFFFFF11111F08877",
    "770FFFF4FFFFFFFFFFFFF19991F08877", "770FFFFF4FFFFFFFFFFFF19991F08877",
    "770FFFFFF4FFFFFFFFFF419991F08877", "770FFFFFFF4FFFFFFFF4F11111F08877",
    "770FFFFFFFF84FFFF48FFFFFFFF08877", "770FFFFFFF8FF4FF4FF8FFFFFFF08877",
    "770FFFFFF8FFFF44FFFF8FFFFFF08877", "770FFFFF8FFFFFFFFFFFF8FFFFF08877",
    "770FFFF8FFFFFFFFFFFFFF8FFFF08877", "770FFF8FFFFFFFFFFFFFFFF8FFF08877",
    "770FF8FFFFFFFFFFFFFFFFFF8FF08877", "770F8FFFFFFFFFFFFFFFFFFFF8F08877",
    "7708FFFFFFFFFFFFFFFFFFFFFF808877", "77000000000000000000000000008877",
    "77778888888888888888888888888877", "77778888888888888888888888888877",
    "77777777777777777777777777777777", "77777777777777777777777777777777",
};

int HexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

HBITMAP FromRows(const char* const* rows, int size) {
    std::vector<Color> pixels;
    pixels.reserve(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) pixels.push_back(kSixteenColours[HexDigit(rows[y][x])]);
    }
    return platform::CreateBitmapFromPixels(size, size, 4, pixels.data());
}

uint8_t Mix(uint8_t a, uint8_t b, int step, int steps) {
    return static_cast<uint8_t>(a + (b - a) * step / steps);
}

// The banner: a dusk-blue sky over a teal horizon, a large envelope with its
// flap, and three lines of movement behind it.
HBITMAP DrawBanner() {
    constexpr int kWidth = 123, kHeight = 80;
    std::vector<Color> pixels(kWidth * kHeight);
    auto at = [&](int x, int y) -> Color& { return pixels[static_cast<size_t>(y) * kWidth + x]; };
    for (int y = 0; y < kHeight; ++y) {
        const Color row = Rgb(Mix(0x10, 0x20, y, kHeight - 1), Mix(0x28, 0x90, y, kHeight - 1),
                              Mix(0x70, 0xA0, y, kHeight - 1));
        for (int x = 0; x < kWidth; ++x) at(x, y) = row;
    }
    // Lines of movement.
    for (int i = 0; i < 3; ++i) {
        const int y = 30 + i * 10;
        for (int x = 8 + i * 6; x < 44; ++x) at(x, y) = at(x, y + 1) = Rgb(0xE0, 0xF0, 0xFF);
    }
    // The envelope, with a soft shadow.
    const int left = 50, top = 20, right = 112, bottom = 62;
    for (int y = top + 3; y <= bottom + 3; ++y) {
        for (int x = left + 3; x <= right + 3; ++x) at(x, y) = Rgb(0x08, 0x18, 0x40);
    }
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            const bool edge = x == left || x == right || y == top || y == bottom;
            at(x, y) = edge ? Rgb(0x30, 0x30, 0x30) : Rgb(0xFA, 0xF6, 0xE8);
        }
    }
    // The flap: two lines from the upper corners meeting below the middle.
    const int midX = (left + right) / 2, midY = top + 24;
    for (int x = left; x <= right; ++x) {
        const int half = x <= midX ? x - left : right - x;
        const int y = top + half * (midY - top) / (midX - left);
        at(x, y) = at(x, y + 1) = Rgb(0x20, 0x40, 0x90);
    }
    // A red stamp in the upper right corner.
    for (int y = top + 4; y < top + 12; ++y) {
        for (int x = right - 12; x < right - 4; ++x) at(x, y) = Rgb(0xD0, 0x20, 0x20);
    }
    return platform::CreateBitmapFromPixels(kWidth, kHeight, 24, pixels.data());
}

}  // namespace

HBITMAP LoadBitmapResource(int resourceId) {
    switch (resourceId) {
        case kToolboxBitmapId:
            return FromRows(kToolboxRows, 16);
        case kControlBitmapId:
            return FromRows(kControlRows, 32);
        case kPageBannerBitmapId:
            return DrawBanner();
        default:
            return nullptr;
    }
}

}  // namespace ovt::control
