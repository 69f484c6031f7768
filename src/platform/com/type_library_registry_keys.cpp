// Registered type libraries: TypeLib\{LIBID}\<major>.<minor> in the registry.
//
//   TypeLib\{LIBID}\1.0            = help string of the library
//   TypeLib\{LIBID}\1.0\0\linux    = path of the file that holds it
//   TypeLib\{LIBID}\1.0\FLAGS      = library flags, in decimal
//   TypeLib\{LIBID}\1.0\HELPDIR    = directory of its help file
//
// Versions are written in hexadecimal, as locale keys are. A library is
// registered for the neutral locale 0; a lookup for another locale tries
// that locale, then its primary language, then 0.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "ovt/typeinfo.h"
#include "platform/com/activation_registry.h"
#include "platform/registry/registry.h"

namespace {

using ovt::platform::registry::KeyTree;

// Writes, removes and resolves the registry keys that lead from a library id, version, locale and
// system to a file path. RegisterTypeLib and UnRegisterTypeLib each gather their changes in one
// transaction and commit it as the last step, so an early error return skips the commit.
// LoadRegTypeLib reads a snapshot, chooses a version and then a locale, and hands the path it
// finds to LoadTypeLib. All three build key names with the same helpers, so what one writes the
// others can find.
constexpr const char16_t* kNeutralLocale = u"0";

// Lower case without leading zeros: 10 gives "a" and 1033 gives "409".
std::u16string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return ovt::NarrowToWide(text);
}

std::u16string LibraryKey(REFGUID libid) {
    return u"TypeLib\\" + ovt::platform::GuidKeyName(libid);
}

// Minor version 10 of major version 1 is therefore named "1.a", not "1.10".
std::u16string VersionName(WORD major, WORD minor) {
    return Hex(major) + u"." + Hex(minor);
}

const char16_t* SystemKeyName(SYSKIND kind) {
    switch (kind) {
        case SYS_WIN16:
            return u"win16";
        case SYS_WIN32:
            return u"win32";
        case SYS_MAC:
            return u"mac";
        case SYS_WIN64:
            return u"win64";
        case SYS_LINUX:
            return u"linux";
    }
    return nullptr;
}

// "<major>.<minor>" in hexadecimal.
std::optional<std::pair<unsigned, unsigned>> ParseVersion(const std::u16string& name) {
    const std::string text = ovt::WideToNarrow(name);
    unsigned major = 0, minor = 0;
    int used = 0;
    // %n stores the number of characters read and does not count towards the result, so 2 means
    // both numbers were found. Comparing it with the length rejects trailing text: "1.a" gives 1
    // and 10, but "1.0 beta" stops after 3 of 8 characters.
    if (std::sscanf(text.c_str(), "%x.%x%n", &major, &minor, &used) != 2 ||
        used != static_cast<int>(text.size())) {
        return std::nullopt;
    }
    return std::make_pair(major, minor);
}

// A key whose subkeys cannot be listed counts as having none.
bool HasSubKeys(const KeyTree& keys, const std::u16string& path) {
    std::vector<std::u16string> names;
    return SUCCEEDED(keys.SubKeys(path, &names)) && !names.empty();
}

// Frees the string on each way out of the scope; SysFreeString accepts null.
struct BstrHolder {
    BSTR text = nullptr;
    ~BstrHolder() { SysFreeString(text); }
};

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    using namespace ovt::platform;
    if (lib == nullptr || fullPath == nullptr || *fullPath == 0) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied because the attributes belong to the library and are handed back on the next line.
    const TLIBATTR info = *attr;
    lib->ReleaseTLibAttr(attr);
    const char16_t* system = SystemKeyName(info.syskind);
    if (system == nullptr) return E_INVALIDARG;

    BstrHolder name, doc;
    // Index -1 asks for the texts of the library itself, not of one of its types.
    hr = lib->GetDocumentation(-1, &name.text, &doc.text, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // The help string is preferred and the name stands in when it is empty. SysStringLen gives 0
    // for null, so a library with neither gets an empty description.
    const BSTR chosen = SysStringLen(doc.text) > 0 ? doc.text : name.text;
    const std::u16string description(chosen != nullptr ? chosen : u"", SysStringLen(chosen));

    registry::Transaction tx;
    hr = registry::Registry::Configured().Begin(tx);
    if (FAILED(hr)) return TYPE_E_REGISTRYACCESS;
    const std::u16string version =
        LibraryKey(info.guid) + u"\\" + VersionName(info.wMajorVerNum, info.wMinorVerNum);
    const std::u16string file = version + u"\\" + kNeutralLocale + u"\\" + system;
    // What an earlier registration of this version wrote is replaced.
    if (tx.HasKey(version)) tx.DeleteKey(version);
    if (FAILED(tx.CreateKey(file)) || FAILED(tx.SetDefault(version, description)) ||
        FAILED(tx.SetDefault(file, fullPath)) || FAILED(tx.CreateKey(version + u"\\FLAGS")) ||
        FAILED(tx.SetDefault(version + u"\\FLAGS",
                             ovt::NarrowToWide(std::to_string(info.wLibFlags))))) {
        return TYPE_E_REGISTRYACCESS;
    }
    // Without a help directory the HELPDIR key is not created at all.
    if (helpDir != nullptr) {
        if (FAILED(tx.CreateKey(version + u"\\HELPDIR")) ||
            FAILED(tx.SetDefault(version + u"\\HELPDIR", helpDir))) {
            return TYPE_E_REGISTRYACCESS;
        }
    }
    return SUCCEEDED(tx.Commit()) ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
    using namespace ovt::platform;
    const char16_t* system = SystemKeyName(syskind);
    if (system == nullptr) return E_INVALIDARG;
    registry::Transaction tx;
    if (FAILED(registry::Registry::Configured().Begin(tx))) return TYPE_E_REGISTRYACCESS;
    const std::u16string library = LibraryKey(libid);
    const std::u16string version = library + u"\\" + VersionName(major, minor);
    std::u16string locale = version + u"\\" + Hex(lcid);
    // With lcid 0x409 and version 1.0 this tries 1.0\409 first, then 1.0\0. If neither has an
    // entry for the system, the call fails before anything is deleted.
    if (!tx.HasKey(locale + u"\\" + system)) locale = version + u"\\" + kNeutralLocale;
    if (!tx.HasKey(locale + u"\\" + system)) return TYPE_E_REGISTRYACCESS;

    // Deletion works upwards from system to locale, version and library, and a parent goes only
    // once nothing that counts is left below it. The order matters, as each check must see the
    // deletion before it.
    tx.DeleteKey(locale + u"\\" + system);
    if (!HasSubKeys(tx, locale)) tx.DeleteKey(locale);
    // The version goes when no locale of it is left (FLAGS and HELPDIR are not locales).
    std::vector<std::u16string> names;
    tx.SubKeys(version, &names);
    bool localeLeft = false;
    for (const auto& n : names) {
        localeLeft |= !registry::NamesEqual(n, u"FLAGS") && !registry::NamesEqual(n, u"HELPDIR");
    }
    if (!localeLeft) tx.DeleteKey(version);
    // Other registered versions keep the library key in place.
    if (!HasSubKeys(tx, library)) tx.DeleteKey(library);
    return SUCCEEDED(tx.Commit()) ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
    using namespace ovt::platform;
    if (lib == nullptr) return E_INVALIDARG;
    *lib = nullptr;
    // Versions and paths come from one snapshot, so both lookups see the same state.
    registry::Snapshot keys;
    if (FAILED(registry::Registry::Configured().Read(keys))) return TYPE_E_REGISTRYACCESS;
    const std::u16string library = LibraryKey(libid);
    std::vector<std::u16string> versions;
    if (FAILED(keys.SubKeys(library, &versions))) return TYPE_E_LIBNOTREGISTERED;

    // The highest minor version of the major version, at least `minor`.
    std::optional<std::u16string> best;
    unsigned bestMinor = 0;
    for (const auto& name : versions) {
        auto v = ParseVersion(name);
        // The major version must match exactly. A request for 1.2 among 1.1, 1.3, 1.a and 2.0 ends
        // with 1.a, since minor 10 beats 3; names that are not versions are skipped.
        if (!v || v->first != major || v->second < minor) continue;
        if (!best || v->second > bestMinor) {
            // The name is kept as the registry spells it, because the path below needs that key
            // and not one rebuilt from the numbers.
            best = name;
            bestMinor = v->second;
        }
    }
    if (!best) return TYPE_E_LIBNOTREGISTERED;

    const std::u16string version = library + u"\\" + *best;
    // For lcid 0x409 the candidates are "409", "9" and "0"; the mask keeps the low ten bits, which
    // hold the primary language.
    for (const std::u16string& locale : {Hex(lcid), Hex(lcid & 0x3FF), std::u16string(u"0")}) {
        auto path = keys.GetDefault(version + u"\\" + locale + u"\\" + SystemKeyName(SYS_LINUX));
        // A missing or empty path moves on to the next locale, but the first path found decides
        // the result: if loading it fails, that error is returned and no further locale is tried.
        if (path && !path->empty()) return LoadTypeLib(path->c_str(), lib);
    }
    return TYPE_E_LIBNOTREGISTERED;
}
