// Writing and removing the entries of a registry script.
#include "shell/registry_script.h"

#include "ovt/text.h"
#include "shell/registry_script_parser.h"

namespace ovt::shell::registry_script {

namespace {

using platform::registry::KeyTree;

// The root has an empty path, so its children get their bare name, without a leading backslash.
std::u16string ChildPath(const std::u16string& parent, const std::u16string& name) {
    return parent.empty() ? name : parent + u'\\' + name;
}

ScriptResult Failure(HRESULT hr, int line, const std::u16string& path) {
    ScriptResult result;
    result.hr = hr;
    result.line = line;
    result.message =
        "line " + std::to_string(line) + ": cannot change key '" + ovt::WideToNarrow(path) + "'";
    return result;
}

// Applies a key's values first and then its subkeys, depth first, stopping at the first failure.
// Changes already made are not undone here; RunClassScripts gets that by passing a transaction.
ScriptResult Write(const ScriptKey& key, const std::u16string& path, KeyTree& keys) {
    for (const ScriptValue& value : key.values) {
        HRESULT hr = keys.SetValue(path, value.name, value.text);
        if (FAILED(hr)) return Failure(hr, value.line, path);
    }
    for (const ScriptKey& subkey : key.subkeys) {
        std::u16string child = ChildPath(path, subkey.name);
        bool replace = subkey.flag == KeyFlag::ForceRemove || subkey.flag == KeyFlag::Delete;
        // ForceRemove and Delete both drop an existing key. ForceRemove then builds it afresh, so
        // nothing old remains under it, while Delete stops there and ignores whatever the script
        // nests below.
        if (replace && keys.HasKey(child)) {
            HRESULT hr = keys.DeleteKey(child);
            if (FAILED(hr)) return Failure(hr, subkey.line, child);
        }
        if (subkey.flag == KeyFlag::Delete) continue;
        HRESULT hr = keys.CreateKey(child);
        // The default value is set only when the script gives one, so an existing default is
        // otherwise left alone.
        if (SUCCEEDED(hr) && subkey.defaultValue) hr = keys.SetDefault(child, *subkey.defaultValue);
        if (FAILED(hr)) return Failure(hr, subkey.line, child);
        ScriptResult nested = Write(subkey, child, keys);
        if (!nested.ok()) return nested;
    }
    return {};
}

// `key` itself stays (the root, or a NoRemove key).
ScriptResult Remove(const ScriptKey& key, const std::u16string& path, KeyTree& keys) {
    for (const ScriptValue& value : key.values) {
        HRESULT hr = keys.DeleteValue(path, value.name);
        if (FAILED(hr)) return Failure(hr, value.line, path);
    }
    for (const ScriptKey& subkey : key.subkeys) {
        std::u16string child = ChildPath(path, subkey.name);
        // A key that is already gone counts as removed, which lets unregistering be repeated.
        if (!keys.HasKey(child)) continue;
        // A NoRemove key may be shared with others, so only what the script lists inside it is
        // removed. Other keys are deleted outright, without visiting their values or subkeys one
        // by one.
        if (subkey.flag == KeyFlag::NoRemove) {
            ScriptResult nested = Remove(subkey, child, keys);
            if (!nested.ok()) return nested;
            continue;
        }
        HRESULT hr = keys.DeleteKey(child);
        if (FAILED(hr)) return Failure(hr, subkey.line, child);
    }
    return {};
}

}  // namespace

ScriptResult Register(std::string_view script, const Replacements& replacements, KeyTree& keys) {
    ScriptKey root;
    // The script is parsed completely before any key is touched, so a syntax error changes
    // nothing.
    ScriptResult parsed = ParseScript(script, replacements, root);
    if (!parsed.ok()) return parsed;
    return Write(root, std::u16string(), keys);
}

// Uses the same script and replacements as Register, so both directions work from one description
// of the keys.
ScriptResult Unregister(std::string_view script, const Replacements& replacements, KeyTree& keys) {
    ScriptKey root;
    ScriptResult parsed = ParseScript(script, replacements, root);
    if (!parsed.ok()) return parsed;
    return Remove(root, std::u16string(), keys);
}

// Doubles each single quote so that the text can stand inside a quoted script string without
// ending it: it's becomes it''s.
std::string DoubleQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace ovt::shell::registry_script
