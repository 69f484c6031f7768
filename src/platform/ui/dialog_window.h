// Windows without a display: a tree of rectangles that can be shown, moved
// and destroyed. A window handle names one while it exists; destroying a
// window destroys its children first. Windows belong to the thread that made
// them.
#pragma once

#include "ovt/ole.h"

struct OvtWindow {
    OvtWindow() = default;
    OvtWindow(const OvtWindow&) = delete;
    OvtWindow& operator=(const OvtWindow&) = delete;
    virtual ~OvtWindow() = default;

    ::HWND parent = nullptr;
    RECT rect{};  // pixels, in the parent's coordinates
    bool visible = false;
};

namespace ovt::platform {

// A plain child window at `rect`, hidden until it is shown.
::HWND CreateChildWindow(::HWND parent, const RECT& rect);
// Takes ownership of `window` and gives it a handle (its parent already set).
::HWND RegisterWindow(OvtWindow* window);
bool IsWindow(::HWND window);
bool DestroyWindow(::HWND window);
bool MoveWindow(::HWND window, const RECT& rect);
// SW_HIDE hides; any other command shows.
bool ShowWindow(::HWND window, UINT command);
bool GetWindowRect(::HWND window, RECT* rect);
::HWND GetParent(::HWND window);
// The children of `parent` in the order they were made: the first one after
// `after` (null: the first of all); null when there is none.
::HWND FindChildWindow(::HWND parent, ::HWND after);

}  // namespace ovt::platform
