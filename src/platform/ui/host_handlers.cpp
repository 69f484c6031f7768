/*
 * Keeps a message box handler and a help viewer handler for each thread, with the context pointer
 * each one gets back as its first argument. A handler set on one thread is not seen by another,
 * and without one a request is dropped silently.
 */
#include "platform/ui/host_handlers.h"

namespace ovt {

namespace {
thread_local MessageBoxHandler g_messageBox = nullptr;
thread_local void* g_messageBoxContext = nullptr;
thread_local HelpViewerHandler g_helpViewer = nullptr;
thread_local void* g_helpViewerContext = nullptr;
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* context) {
    g_messageBox = handler;
    g_messageBoxContext = context;
}

void SetHelpViewerHandler(HelpViewerHandler handler, void* context) {
    g_helpViewer = handler;
    g_helpViewerContext = context;
}

namespace platform {

void ShowMessageBox(const char16_t* text, const char16_t* caption) {
    if (g_messageBox != nullptr) g_messageBox(g_messageBoxContext, text, caption);
}

void ShowHelp(const char16_t* helpFile, uint32_t command, uintptr_t data) {
    if (g_helpViewer != nullptr) g_helpViewer(g_helpViewerContext, helpFile, command, data);
}

}  // namespace platform
}  // namespace ovt
