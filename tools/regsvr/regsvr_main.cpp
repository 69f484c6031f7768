// ovt-regsvr [-u] LIBRARY
//
// Loads a component library and calls its DllRegisterServer (or, with -u,
// its DllUnregisterServer), then reports the result. The registry written is
// the one the platform is configured for ($OVT_REGISTRY when set).
//
// Exit status: 0 when the entry point succeeded, 1 when it failed, 2 when the
// library or its entry point could not be loaded or the arguments are wrong.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovt/types.h"

namespace {

void Usage() {
    std::fprintf(stderr, "usage: ovt-regsvr [-u] LIBRARY\n");
}

// dlopen searches the library path for a bare name; a file named on the
// command line is meant as a path.
std::string AsPath(const char* argument) {
    char resolved[PATH_MAX];
    if (realpath(argument, resolved) != nullptr) return resolved;
    return argument;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0 && library == nullptr) {
            unregister = true;
        } else if (library == nullptr && argv[i][0] != '-') {
            library = argv[i];
        } else {
            Usage();
            return 2;
        }
    }
    if (library == nullptr) {
        Usage();
        return 2;
    }

    const std::string path = AsPath(library);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "ovt-regsvr: cannot load %s: %s\n", library, dlerror());
        return 2;
    }
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    using EntryPoint = HRESULT (*)();
    auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, entryName));
    if (entry == nullptr) {
        std::fprintf(stderr, "ovt-regsvr: %s has no %s\n", library, entryName);
        return 2;
    }
    const HRESULT hr = entry();
    if (SUCCEEDED(hr)) {
        std::printf("%s in %s succeeded.\n", entryName, path.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s in %s failed: 0x%08X\n", entryName, path.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
}
