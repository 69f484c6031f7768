// Shell services a host may provide. Without a handler nothing is shown and
// the call that would show it still succeeds.
#pragma once

#include "ovt/types.h"

namespace ovt {

// Shows a message box (the about box, for example).
using MessageBoxHandler = void (*)(void* context, const char16_t* text, const char16_t* caption);
void SetMessageBoxHandler(MessageBoxHandler handler, void* context);

// Opens a help file (command and data as the caller gives them).
using HelpViewerHandler = void (*)(void* context, const char16_t* helpFile, uint32_t command,
                                   uintptr_t data);
void SetHelpViewerHandler(HelpViewerHandler handler, void* context);

}  // namespace ovt
