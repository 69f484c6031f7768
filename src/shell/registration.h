// Registering the component: its classes' registry entries (from their
// registry scripts, in class table order) and its type library.
//
// The library exports DllRegisterServer and DllUnregisterServer, which do
// this with the path of the loaded library file.
#pragma once

#include <string>

#include "ovt/types.h"

extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();

namespace ovt::shell {

// The path of the loaded component library as registration writes it: the
// real path of the file (the path the loader reports when it has none).
// E_FAIL when the loader cannot tell.
HRESULT ComponentLibraryPath(std::string* path);

// Writes every class's entries with %MODULE% standing for `libraryPath`,
// then registers the type library from that file, with the file's directory
// as its help directory. S_OK or the first failure; a failing class script
// leaves the registry as it was.
HRESULT RegisterComponent(const std::string& libraryPath);

// Removes the classes' entries (keeping the CLSID key itself) and
// unregisters the type library. Fails only when the registry cannot be
// changed; entries that are already gone are skipped.
HRESULT UnregisterComponent(const std::string& libraryPath);

}  // namespace ovt::shell
