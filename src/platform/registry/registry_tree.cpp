/*
 * Keeps registry keys as a tree of nodes in which each node owns its children, with names ordered
 * without regard to ASCII case. A path is split into names and walked down from the root; lookups
 * and changes to existing keys share that walk in Find, while CreateKey walks by itself to add
 * what is missing. An empty value name is passed on to the functions for the default value. The
 * root node exists in every state of the tree, even after a move, so the walks use it without a
 * null check.
 */
#include "platform/registry/registry_tree.h"

#include <algorithm>
#include <map>

namespace ovt::platform::registry {

namespace {

// 'A' (65) becomes 'a' (97); letters outside ASCII are unchanged, so É and é remain different
// names.
char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

// Splits a path into its key names, checking each of them. The empty path
// has no names (the root).
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* names) {
    // The views point into the caller's path and are valid only as long as its characters are.
    names->clear();
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(
            start, end == std::u16string_view::npos ? path.size() - start : end - start);
        if (name.empty() || name.size() > kMaxKeyNameLength) return false;
        // Checked before the name is added, so 512 names pass and a 513th is refused.
        if (names->size() == kMaxKeyDepth) return false;
        names->push_back(name);
        if (end == std::u16string_view::npos) return true;
        // After a trailing backslash, start equals the path's size; the next round finds an empty
        // name and refuses the path.
        start = end + 1;
    }
}

bool ValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameLength;
}

}  // namespace

// Folds exactly as NamesEqual does, so names that are equal there share one map entry.
bool NameLess::operator()(std::u16string_view a, std::u16string_view b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return FoldAscii(x) < FoldAscii(y); });
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// Erasing a child frees its whole subtree through the owning pointers.
struct KeyTree::Node {
    std::optional<std::u16string> defaultValue;
    std::map<std::u16string, std::u16string, NameLess> values;
    std::map<std::u16string, std::unique_ptr<Node>, NameLess> children;
};

KeyTree::KeyTree() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node type.
KeyTree::~KeyTree() = default;
// The swap leaves the source with a fresh empty root, so it can still be used.
KeyTree::KeyTree(KeyTree&& other) noexcept : root_(std::make_unique<Node>()) {
    root_.swap(other.root_);
}
KeyTree& KeyTree::operator=(KeyTree&& other) noexcept {
    root_.swap(other.root_);
    other.Clear();
    return *this;
}

// Returns null with the reason in result, or the node with S_OK; the empty path gives the root.
// The pointer is good only until that key or one above it is deleted or the tree is cleared.
const KeyTree::Node* KeyTree::Find(std::u16string_view path, HRESULT* result) const {
    std::vector<std::u16string_view> names;
    if (!SplitPath(path, &names)) {
        *result = E_INVALIDARG;
        return nullptr;
    }
    const Node* node = root_.get();
    for (std::u16string_view name : names) {
        auto it = node->children.find(name);
        if (it == node->children.end()) {
            *result = REGDB_E_KEYMISSING;
            return nullptr;
        }
        node = it->second.get();
    }
    *result = S_OK;
    return node;
}

KeyTree::Node* KeyTree::Find(std::u16string_view path, HRESULT* result) {
    // The cast is sound because this overload runs only on a non-const tree.
    return const_cast<Node*>(static_cast<const KeyTree*>(this)->Find(path, result));
}

bool KeyTree::HasKey(std::u16string_view path) const {
    HRESULT hr;
    return Find(path, &hr) != nullptr;
}

// A malformed path, a missing key and a key without a default all give nullopt.
std::optional<std::u16string> KeyTree::GetDefault(std::u16string_view path) const {
    HRESULT hr;
    const Node* node = Find(path, &hr);
    if (!node) return std::nullopt;
    return node->defaultValue;
}

std::optional<std::u16string> KeyTree::GetValue(std::u16string_view path,
                                                std::u16string_view name) const {
    if (name.empty()) return GetDefault(path);
    HRESULT hr;
    const Node* node = Find(path, &hr);
    if (!node) return std::nullopt;
    auto it = node->values.find(name);
    if (it == node->values.end()) return std::nullopt;
    return it->second;
}

HRESULT KeyTree::NamesAt(std::u16string_view path, NameKind kind,
                         std::vector<std::u16string>* names) const {
    if (!names) return E_POINTER;
    // Cleared before the lookup, so a failure leaves an empty list rather than old names.
    names->clear();
    HRESULT hr;
    const Node* node = Find(path, &hr);
    if (!node) return hr;
    // Generic because the two maps hold different types; map order makes the names come out
    // sorted.
    auto copyNames = [names](const auto& entries) {
        for (const auto& entry : entries) names->push_back(entry.first);
    };
    if (kind == NameKind::kSubKeys) {
        copyNames(node->children);
    } else {
        copyNames(node->values);
    }
    return S_OK;
}

HRESULT KeyTree::SubKeys(std::u16string_view path, std::vector<std::u16string>* names) const {
    return NamesAt(path, NameKind::kSubKeys, names);
}

HRESULT KeyTree::ValueNames(std::u16string_view path, std::vector<std::u16string>* names) const {
    return NamesAt(path, NameKind::kValues, names);
}

bool KeyTree::Empty() const {
    // A single subkey makes the tree non-empty, even if that key holds nothing.
    return !root_->defaultValue && root_->values.empty() && root_->children.empty();
}

HRESULT KeyTree::CreateKey(std::u16string_view path) {
    std::vector<std::u16string_view> names;
    // The whole path is checked first, so a malformed one creates no keys at all.
    if (!SplitPath(path, &names)) return E_INVALIDARG;
    Node* node = root_.get();
    for (std::u16string_view name : names) {
        auto it = node->children.find(name);
        // With "A" present, "A\B" adds only B, and A keeps its spelling.
        if (it == node->children.end())
            it = node->children.emplace(std::u16string(name), std::make_unique<Node>()).first;
        node = it->second.get();
    }
    return S_OK;
}

HRESULT KeyTree::SetDefault(std::u16string_view path, std::u16string_view value) {
    HRESULT hr;
    Node* node = Find(path, &hr);
    if (!node) return hr;
    node->defaultValue = std::u16string(value);
    return S_OK;
}

HRESULT KeyTree::DeleteDefault(std::u16string_view path) {
    HRESULT hr;
    Node* node = Find(path, &hr);
    if (!node) return hr;
    // S_FALSE counts as success, so a caller that must know whether something was removed has to
    // compare the result.
    if (!node->defaultValue) return S_FALSE;
    node->defaultValue.reset();
    return S_OK;
}

HRESULT KeyTree::SetValue(std::u16string_view path, std::u16string_view name,
                          std::u16string_view value) {
    if (name.empty()) return SetDefault(path, value);
    // Only the length is limited; unlike a key name, a value name may contain a backslash.
    if (!ValidValueName(name)) return E_INVALIDARG;
    HRESULT hr;
    Node* node = Find(path, &hr);
    if (!node) return hr;
    auto it = node->values.find(name);
    if (it == node->values.end())
        node->values.emplace(std::u16string(name), std::u16string(value));
    else
        it->second = std::u16string(value);  // the name keeps the case it was first written with
    return S_OK;
}

HRESULT KeyTree::DeleteValue(std::u16string_view path, std::u16string_view name) {
    if (name.empty()) return DeleteDefault(path);
    if (!ValidValueName(name)) return E_INVALIDARG;
    HRESULT hr;
    Node* node = Find(path, &hr);
    if (!node) return hr;
    auto it = node->values.find(name);
    if (it == node->values.end()) return S_FALSE;
    node->values.erase(it);
    return S_OK;
}

// Works on the parent, whose map owns the key: "A\B\C" looks up "A\B" and erases "C", while "A"
// alone is erased from the root.
HRESULT KeyTree::DeleteKey(std::u16string_view path) {
    if (path.empty()) return E_INVALIDARG;
    size_t cut = path.rfind(u'\\');
    std::u16string_view parentPath =
        cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut);
    std::u16string_view name = cut == std::u16string_view::npos ? path : path.substr(cut + 1);
    // A path ending in a backslash, such as "A\", names no key.
    if (name.empty()) return E_INVALIDARG;
    HRESULT hr;
    Node* parent = Find(parentPath, &hr);
    if (!parent) return hr;
    auto it = parent->children.find(name);
    if (it == parent->children.end()) return REGDB_E_KEYMISSING;
    parent->children.erase(it);
    return S_OK;
}

void KeyTree::Clear() {
    // Frees the old nodes, so pointers obtained from Find before this are no longer valid.
    root_ = std::make_unique<Node>();
}

}  // namespace ovt::platform::registry
