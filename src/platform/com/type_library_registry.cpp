// Announced type libraries, and loading the type library of a library file.
#include "platform/com/type_library_registry.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "platform/com/activation_registry.h"

namespace ovt::platform {

namespace {

// Keeps a process-wide list of provider functions, each paired with the real path of the library
// file it sits in, and answers lookups from it. FindTypeInfoOfGuid asks the providers in order of
// announcement, while LoadTypeLib picks the one whose path matches the given file and loads that
// file first if no match is announced yet. One mutex guards the list, and it is not held while a
// provider or the library loader runs.
struct Announced {
    TypeLibProvider provider;
    std::string libraryPath;  // real path of the file that holds the provider
};

// Never destroyed: libraries withdraw their providers from their own
// destructors, which may run after this library's static objects are gone.
std::mutex& ProvidersMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Announced>& Providers() {
    static auto* providers = new std::vector<Announced>;
    return *providers;
}

// Falls back to the path as given when it cannot be resolved. Announced and requested paths both
// pass through here, so a symbolic link matches its target.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string LibraryPathOf(TypeLibProvider provider) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(provider), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return RealPath(info.dli_fname);
}

TypeLibProvider ProviderForFile(const std::string& realPath) {
    std::lock_guard lock(ProvidersMutex());
    for (const Announced& a : Providers()) {
        // An empty path means dladdr could not place the provider: it still serves lookups by GUID
        // but matches no file.
        if (!a.libraryPath.empty() && a.libraryPath == realPath) return a.provider;
    }
    return nullptr;
}

}  // namespace

void RegisterTypeLibProvider(TypeLibProvider provider) {
    if (provider == nullptr) return;
    std::string path = LibraryPathOf(provider);
    std::lock_guard lock(ProvidersMutex());
    for (const Announced& a : Providers()) {
        if (a.provider == provider) return;
    }
    Providers().push_back(Announced{provider, std::move(path)});
}

void UnregisterTypeLibProvider(TypeLibProvider provider) {
    std::lock_guard lock(ProvidersMutex());
    auto& providers = Providers();
    std::erase_if(providers, [provider](const Announced& a) { return a.provider == provider; });
}

HRESULT FindTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // Providers are called from a copy, because one that announced or withdrew a library while the
    // lock was held would block on this non-recursive mutex.
    std::vector<TypeLibProvider> providers;
    {
        std::lock_guard lock(ProvidersMutex());
        for (const Announced& a : Providers()) providers.push_back(a.provider);
    }
    for (TypeLibProvider provider : providers) {
        ITypeLib* lib = nullptr;
        // A provider that fails is passed over, so the later ones still get asked.
        if (FAILED(provider(&lib)) || lib == nullptr) continue;
        HRESULT hr = lib->GetTypeInfoOfGuid(guid, info);
        lib->Release();
        if (SUCCEEDED(hr)) return hr;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

}  // namespace ovt::platform

HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib) {
    using namespace ovt::platform;
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    if (file == nullptr || *file == 0) return E_INVALIDARG;
    const std::string path = ovt::WideToNarrow(file);
    TypeLibProvider provider = ProviderForFile(RealPath(path));
    if (provider == nullptr) {
        // Loading the file runs its announcement.
        void* handle = nullptr;
        if (FAILED(LoadServerLibrary(path, &handle))) return TYPE_E_CANTLOADLIBRARY;
        provider = ProviderForFile(RealPath(path));
    }
    // The file did load here, but announced nothing under this path.
    if (provider == nullptr) return TYPE_E_CANTLOADLIBRARY;
    return provider(lib);
}
