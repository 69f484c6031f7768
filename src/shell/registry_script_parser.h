// Reading a registry script into the keys it names (see registry_script.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/registry_script.h"

namespace ovt::shell::registry_script {

enum class KeyFlag { None, ForceRemove, NoRemove, Delete };

struct ScriptValue {
    std::u16string name;
    std::u16string text;
    int line = 0;
};

struct ScriptKey {
    KeyFlag flag = KeyFlag::None;
    std::u16string name;
    std::optional<std::u16string> defaultValue;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> subkeys;
    int line = 0;
};

// Reads the whole script; `root` receives the entries of all its HKCR blocks.
ScriptResult ParseScript(std::string_view script, const Replacements& replacements,
                         ScriptKey& root);

}  // namespace ovt::shell::registry_script
