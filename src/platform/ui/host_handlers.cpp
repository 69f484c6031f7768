/*
 * Keeps a message box handler and a help viewer handler for each thread and passes requests on to
 * them, together with the context given when they were set. A request on a thread with no handler
 * is silently dropped.
 */
#include "platform/ui/host_handlers.h"

namespace ovt {

namespace {
thread_local platform::HostHandlerSlot<MessageBoxHandler> g_messageBox;
thread_local platform::HostHandlerSlot<HelpViewerHandler> g_helpViewer;
}  // namespace

// Replaces handler and context together; a null handler turns message boxes off for the calling
// thread.
void SetMessageBoxHandler(MessageBoxHandler handler, void* context) {
    g_messageBox.Set(handler, context);
}

void SetHelpViewerHandler(HelpViewerHandler handler, void* context) {
    g_helpViewer.Set(handler, context);
}

namespace platform {

void ShowMessageBox(const char16_t* text, const char16_t* caption) {
    if (g_messageBox.handler != nullptr) g_messageBox.handler(g_messageBox.context, text, caption);
}

void ShowHelp(const char16_t* helpFile, uint32_t command, uintptr_t data) {
    if (g_helpViewer.handler != nullptr) {
        g_helpViewer.handler(g_helpViewer.context, helpFile, command, data);
    }
}

}  // namespace platform
}  // namespace ovt
