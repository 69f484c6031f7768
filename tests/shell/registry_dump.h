// A readable listing of a key tree for comparing in tests: one line per key,
// "Path = default" or just "Path", and "Path [Name] = value" per named value,
// in sorted order.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "platform/registry/registry_tree.h"

namespace ovt::testing {

inline void DumpKey(const platform::registry::KeyTree& tree, const std::u16string& path,
                    std::vector<std::string>& lines) {
    std::string name = ovt::WideToNarrow(path);
    if (!path.empty()) {
        auto value = tree.GetDefault(path);
        lines.push_back(value ? name + " = " + ovt::WideToNarrow(*value) : name);
    }
    std::vector<std::u16string> names;
    tree.ValueNames(path, &names);
    for (const auto& valueName : names)
        lines.push_back(name + " [" + ovt::WideToNarrow(valueName) +
                        "] = " + ovt::WideToNarrow(*tree.GetValue(path, valueName)));
    tree.SubKeys(path, &names);
    for (const auto& subkey : names)
        DumpKey(tree, path.empty() ? subkey : path + u'\\' + subkey, lines);
}

inline std::vector<std::string> Dump(const platform::registry::KeyTree& tree) {
    std::vector<std::string> lines;
    DumpKey(tree, u"", lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace ovt::testing
