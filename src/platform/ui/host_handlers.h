// Showing a message box or help file through the host's handlers.
#pragma once

#include "ovt/host_services.h"

namespace ovt::platform {

void ShowMessageBox(const char16_t* text, const char16_t* caption);
void ShowHelp(const char16_t* helpFile, uint32_t command, uintptr_t data);

}  // namespace ovt::platform
