// The registry scripts of the component's five classes, by resource id.
// Each is read by the script interpreter (registry_script.h) with the
// placeholder %MODULE% standing for the component library's path.
#pragma once

#include <array>

namespace ovt::shell {

inline constexpr int kServerScriptId = 102;
inline constexpr int kMessageScriptId = 104;
inline constexpr int kUserScriptId = 106;
inline constexpr int kUsersScriptId = 108;
inline constexpr int kGeneralPageScriptId = 112;

// In the order of the component's class table.
inline constexpr std::array<int, 5> kRegistryScriptIds = {
    kServerScriptId, kMessageScriptId, kUserScriptId, kUsersScriptId, kGeneralPageScriptId};

// The script of a resource id; nullptr for an id that is not one of these.
const char* RegistryScript(int resourceId);

}  // namespace ovt::shell
