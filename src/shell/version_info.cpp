// The component's version information.
#include "ovt/version.h"

namespace ovt {

namespace {

constexpr VersionInfo kVersion = {
    {1, 2, 0, 0},
    {1, 2, 0, 0},
    u"1, 2, 0, 0",
    u"1, 2, 0, 0",
    u"ovtSmtpServer ActiveX Control",
    u"ovtSmtpSrv Component",
    u"ovtSmtpSrv.OCX",
    u"ovtSmtpSrv ActiveX Control",
    u"Orvanta! COM",
    u"1015",
    true,
    0x0409,
    1200,
};

}  // namespace

// Returns a reference to one constant with static lifetime, so callers may keep it and have
// nothing to free; each call gives the same object.
const VersionInfo& GetComponentVersionInfo() {
    return kVersion;
}

}  // namespace ovt
