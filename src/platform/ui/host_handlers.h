// The host's handlers of this thread, and showing a message box or help file
// through them.
#pragma once

#include "ovt/host_services.h"

namespace ovt::platform {

// A handler the host set for this thread and the context it is called with.
template <class Handler>
struct HostHandlerSlot {
    Handler handler = nullptr;
    void* context = nullptr;
    void Set(Handler newHandler, void* newContext) {
        handler = newHandler;
        context = newContext;
    }
};

void ShowMessageBox(const char16_t* text, const char16_t* caption);
void ShowHelp(const char16_t* helpFile, uint32_t command, uintptr_t data);

}  // namespace ovt::platform
