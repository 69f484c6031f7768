/*
 * Keeps one list per thread of the live windows, and that list is what makes a handle valid: calls
 * look a handle up in it before they read through the pointer. The list owns its windows, and its
 * creation order decides both how children are enumerated and how they are destroyed. The tree
 * exists only as parent pointers, so finding children means searching the list.
 */
#include "platform/ui/dialog_window.h"

#include <algorithm>
#include <new>
#include <vector>

namespace ovt::platform {

namespace {

// The windows of this thread, in the order they were made.
std::vector<OvtWindow*>& Windows() {
    thread_local std::vector<OvtWindow*> windows;
    return windows;
}

}  // namespace

::HWND RegisterWindow(OvtWindow* window) {
    if (window == nullptr) return nullptr;
    try {
        Windows().push_back(window);
    } catch (const std::bad_alloc&) {
        // Ownership passes to this function even when it fails, so a caller must not touch the
        // window after a null result.
        delete window;
        return nullptr;
    }
    return window;
}

::HWND CreateChildWindow(::HWND parent, const RECT& rect) {
    if (parent != nullptr && !IsWindow(parent)) return nullptr;
    auto* window = new (std::nothrow) OvtWindow;
    if (window == nullptr) return nullptr;
    window->parent = parent;
    window->rect = rect;
    return RegisterWindow(window);
}

bool IsWindow(::HWND window) {
    const auto& all = Windows();
    // Compares addresses without reading through `window`, so a destroyed handle may be asked
    // about. A window of another thread is not found.
    return window != nullptr && std::find(all.begin(), all.end(), window) != all.end();
}

bool DestroyWindow(::HWND window) {
    if (!IsWindow(window)) return false;
    // Children first, the most recent first.
    for (;;) {
        // The search starts afresh each round because the recursive call erases entries, perhaps
        // several, and so invalidates iterators.
        auto& all = Windows();
        auto child = std::find_if(all.rbegin(), all.rend(),
                                  [window](OvtWindow* w) { return w->parent == window; });
        if (child == all.rend()) break;
        DestroyWindow(*child);
    }
    auto& all = Windows();
    // The window leaves the list before it is deleted, so its handle is already invalid while its
    // destructor runs.
    all.erase(std::find(all.begin(), all.end(), window));
    delete window;
    return true;
}

bool MoveWindow(::HWND window, const RECT& rect) {
    if (!IsWindow(window)) return false;
    window->rect = rect;
    return true;
}

bool ShowWindow(::HWND window, UINT command) {
    if (!IsWindow(window)) return false;
    window->visible = command != SW_HIDE;
    return true;
}

bool GetWindowRect(::HWND window, RECT* rect) {
    if (!IsWindow(window) || rect == nullptr) return false;
    *rect = window->rect;
    return true;
}

::HWND GetParent(::HWND window) {
    return IsWindow(window) ? window->parent : nullptr;
}

::HWND FindChildWindow(::HWND parent, ::HWND after) {
    const auto& all = Windows();
    auto from = all.begin();
    if (after != nullptr) {
        // `after` only marks a place in the list and need not be a child of `parent`. A null
        // `parent` walks the windows that have none.
        from = std::find(all.begin(), all.end(), after);
        if (from == all.end()) return nullptr;
        ++from;
    }
    auto found =
        std::find_if(from, all.end(), [parent](OvtWindow* w) { return w->parent == parent; });
    return found != all.end() ? *found : nullptr;
}

}  // namespace ovt::platform
