/*
 * Registers and unregisters the component in two stages: the registry scripts of its classes, then
 * its type library. The exported entry points find the path of the loaded library and pass it on.
 * All class scripts share one registry transaction, which is committed only when each has
 * succeeded. The type library is handled after that commit, outside the transaction.
 */
#include "shell/registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "ovt/text.h"
#include "ovt/typeinfo.h"
#include "platform/registry/registry.h"
#include "shell/class_table.h"
#include "shell/registry_script.h"
#include "shell/registry_scripts.h"
#include "shell/type_library.h"

namespace ovt::shell {

namespace {

namespace script = registry_script;

// What the class scripts do to one transaction.
enum class Direction { Register, Unregister };

HRESULT RunClassScripts(Direction direction, const std::string& libraryPath) {
    platform::registry::Transaction tx;
    HRESULT hr = platform::registry::Registry::Configured().Begin(tx);
    if (FAILED(hr)) return hr;
    // The path is placed inside quoted script text, so its single quotes are doubled:
    // /opt/it's/a.so goes in as /opt/it''s/a.so.
    const script::Replacements replacements = {{"MODULE", script::DoubleQuotes(libraryPath)}};
    for (size_t i = 0; i < ClassCount(); ++i) {
        const char* text = RegistryScript(Classes()[i].registryScript);
        // A class whose script cannot be found ends the run before the commit, so the changes of
        // the classes before it are not kept either.
        if (text == nullptr) return E_UNEXPECTED;
        const script::ScriptResult result = direction == Direction::Register
                                                ? script::Register(text, replacements, tx)
                                                : script::Unregister(text, replacements, tx);
        if (!result.ok()) return result.hr;  // the transaction is discarded
    }
    return tx.Commit();
}

// "/usr/lib/a.so" gives "/usr/lib". The root is handled apart, since "/a.so" would otherwise give
// an empty text, and a bare file name gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HRESULT ComponentLibraryPath(std::string* path) {
    if (path == nullptr) return E_POINTER;
    Dl_info info{};
    // Looks up an address inside this library, so the loader reports this library's file and not
    // the host program's.
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
        info.dli_fname == nullptr || *info.dli_fname == 0) {
        return E_FAIL;
    }
    char resolved[PATH_MAX];
    *path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    return S_OK;
}

HRESULT RegisterComponent(const std::string& libraryPath) {
    HRESULT hr = RunClassScripts(Direction::Register, libraryPath);
    if (FAILED(hr)) return hr;
    ITypeLib* lib = nullptr;
    hr = GetComponentTypeLib(&lib);
    // The class entries are already committed here, so a failure from this point on leaves them in
    // place.
    if (FAILED(hr)) return hr;
    const std::u16string file = NarrowToWide(libraryPath);
    const std::u16string helpDir = NarrowToWide(DirectoryOf(libraryPath));
    hr = RegisterTypeLib(lib, file.c_str(), helpDir.c_str());
    lib->Release();
    return hr;
}

HRESULT UnregisterComponent(const std::string& libraryPath) {
    HRESULT hr = RunClassScripts(Direction::Unregister, libraryPath);
    if (FAILED(hr)) return hr;
    ITypeLib* lib = nullptr;
    // Everything about the type library is best effort: once the class entries are removed, the
    // result is S_OK even if the library cannot be loaded or its attributes read.
    if (SUCCEEDED(GetComponentTypeLib(&lib))) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            // A type library that is not registered is no failure here.
            UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                              attr->syskind);
            // The attributes belong to the library object and must be given back before it is
            // released.
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return S_OK;
}

}  // namespace ovt::shell

extern "C" HRESULT DllRegisterServer() {
    std::string path;
    HRESULT hr = ovt::shell::ComponentLibraryPath(&path);
    if (FAILED(hr)) return hr;
    return ovt::shell::RegisterComponent(path);
}

extern "C" HRESULT DllUnregisterServer() {
    std::string path;
    HRESULT hr = ovt::shell::ComponentLibraryPath(&path);
    if (FAILED(hr)) return hr;
    return ovt::shell::UnregisterComponent(path);
}
