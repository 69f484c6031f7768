#include "platform/com/activation_registry.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <optional>

#include "ovt/text.h"
#include "platform/registry/registry.h"

namespace ovt::platform {

namespace {

// A CurVer chain longer than this is taken for a loop.
constexpr int kMaxCurVerDepth = 8;

std::mutex& LibrariesMutex() {
    static std::mutex m;
    return m;
}

// Loaded libraries by the path they were asked for and by their real path.
std::map<std::string, void*>& Libraries() {
    static std::map<std::string, void*> libraries;
    return libraries;
}

HRESULT ReadRegistry(registry::Snapshot& snapshot) {
    return registry::Registry::Configured().Read(snapshot);
}

// A backslash separates registry keys, so a ProgID containing one would address a subkey instead
// of a class name.
bool ValidProgId(LPCOLESTR progId) {
    if (progId == nullptr || *progId == 0) return false;
    for (LPCOLESTR p = progId; *p != 0; ++p) {
        if (*p == u'\\') return false;
    }
    return true;
}

// Follows CurVer first and falls back to the key's own CLSID when that leads nowhere. If A names B
// and B has no usable CLSID, the answer is A's own. Depth starts at 0, so keys at depths 0 to 8
// are examined and a ninth step gives nothing, which sends the search back to the CLSID at depth
// 8.
std::optional<CLSID> ResolveProgId(const registry::Snapshot& keys, const std::u16string& progId,
                                   int depth) {
    if (depth > kMaxCurVerDepth || !keys.HasKey(progId)) return std::nullopt;
    if (auto current = keys.GetDefault(progId + u"\\CurVer")) {
        // A key naming itself is skipped at once; longer loops are ended by the depth limit.
        if (ValidProgId(current->c_str()) && !registry::NamesEqual(*current, progId)) {
            if (auto clsid = ResolveProgId(keys, *current, depth + 1)) return clsid;
        }
    }
    auto text = keys.GetDefault(progId + u"\\CLSID");
    CLSID clsid;
    // CLSID text that does not parse is treated like a missing value.
    if (text && SUCCEEDED(CLSIDFromString(text->c_str(), &clsid))) return clsid;
    return std::nullopt;
}

// The value of the class's key `CLSID\{clsid}\<entry>` in the registry as it
// is now; REGDB_E_CLASSNOTREG when it is missing or empty.
HRESULT ReadClassEntry(REFCLSID clsid, std::u16string_view entry, std::u16string* value) {
    registry::Snapshot keys;
    HRESULT hr = ReadRegistry(keys);
    if (FAILED(hr)) return hr;
    auto text = keys.GetDefault(u"CLSID\\" + GuidKeyName(clsid) + u"\\" + std::u16string(entry));
    if (!text || text->empty()) return REGDB_E_CLASSNOTREG;
    *value = std::move(*text);
    return S_OK;
}

}  // namespace

std::u16string GuidKeyName(REFGUID guid) {
    OLECHAR text[40];
    const int written = StringFromGUID2(guid, text, 40);
    // The returned count includes the closing NUL: 39 for a braced GUID, of which 38 characters
    // are kept.
    return written > 0 ? std::u16string(text, static_cast<size_t>(written - 1)) : std::u16string();
}

HRESULT LoadServerLibrary(const std::string& path, void** handle) {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    if (path.empty()) return CO_E_DLLNOTFOUND;
    // Held through dlopen, so threads asking for the same library at once wait and then find its
    // handle in the map.
    std::lock_guard lock(LibrariesMutex());
    auto& libraries = Libraries();
    if (auto found = libraries.find(path); found != libraries.end()) {
        *handle = found->second;
        return S_OK;
    }
    char resolved[PATH_MAX];
    const bool hasRealPath = realpath(path.c_str(), resolved) != nullptr;
    // Two paths that lead to one file, such as a symbolic link and its target, share a handle
    // through the real path. The new spelling is stored too, which spares the next call this step.
    if (hasRealPath) {
        if (auto found = libraries.find(resolved); found != libraries.end()) {
            libraries.emplace(path, found->second);
            *handle = found->second;
            return S_OK;
        }
    }
    // When realpath fails, as it can for a bare library name, the text goes to dlopen as given, so
    // its own search rules apply.
    void* loaded = dlopen(hasRealPath ? resolved : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) return CO_E_DLLNOTFOUND;
    libraries.emplace(path, loaded);
    if (hasRealPath) libraries.emplace(resolved, loaded);
    *handle = loaded;
    return S_OK;
}

HRESULT GetClassObjectFromRegistry(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::u16string path;
    HRESULT hr = ReadClassEntry(clsid, u"InprocServer32", &path);
    if (FAILED(hr)) return hr;

    void* library = nullptr;
    hr = LoadServerLibrary(WideToNarrow(path), &library);
    if (FAILED(hr)) return hr;
    using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
    auto getClassObject =
        reinterpret_cast<GetClassObjectFunction>(dlsym(library, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(clsid, riid, object);
}

HRESULT ClsidFromProgIdInRegistry(LPCOLESTR progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    if (!ValidProgId(progId)) return CO_E_CLASSSTRING;
    registry::Snapshot keys;
    HRESULT hr = ReadRegistry(keys);
    if (FAILED(hr)) return hr;
    auto found = ResolveProgId(keys, progId, 0);
    // `clsid` is written on success alone; after a failure the caller's value is unchanged.
    if (!found) return CO_E_CLASSSTRING;
    *clsid = *found;
    return S_OK;
}

HRESULT ProgIdFromClsidInRegistry(REFCLSID clsid, std::u16string* progId) {
    if (progId == nullptr) return E_INVALIDARG;
    return ReadClassEntry(clsid, u"ProgID", progId);
}

}  // namespace ovt::platform
