// The component's version information: what the version resource of the
// library file carries.
//
//     const ovt::VersionInfo& v = ovt::GetComponentVersionInfo();
//     // v.fileVersion == {1, 2, 0, 0}, v.companyName == u"Orvanta! COM"
#pragma once

#include <cstdint>

namespace ovt {

struct VersionInfo {
    uint16_t fileVersion[4];  // major, minor, build, revision
    uint16_t productVersion[4];
    const char16_t* fileVersionText;  // "1, 2, 0, 0"
    const char16_t* productVersionText;
    const char16_t* fileDescription;
    const char16_t* internalName;
    const char16_t* originalFilename;
    const char16_t* productName;
    const char16_t* companyName;
    const char16_t* specialBuild;
    bool selfRegistering;  // the library registers itself through DllRegisterServer
    uint16_t language;     // 0x0409
    uint16_t codePage;     // 1200: the texts are UTF-16
};

// Defined by the component library.
const VersionInfo& GetComponentVersionInfo();

}  // namespace ovt
