// The in-memory tree of registry keys.
//
// A key has an optional default string value, named string values and
// subkeys. Names are compared without regard to ASCII case and keep the case
// they were first written with. Keys are addressed by backslash-separated
// paths from the root ("CLSID\{...}\InprocServer32"); the empty path is the
// root itself. A key name is 1 to 255 UTF-16 units without a backslash; a
// path has at most kMaxKeyDepth names.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovt/types.h"

namespace ovt::platform::registry {

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr size_t kMaxKeyDepth = 512;

// Orders names without regard to ASCII case (other characters compare by
// code unit).
struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};

bool NamesEqual(std::u16string_view a, std::u16string_view b);

// Results: S_OK; REGDB_E_KEYMISSING when the key of `path` does not exist;
// E_INVALIDARG for a malformed path or name. An empty value name stands for
// the key's default value, as in the registry.
class KeyTree {
  public:
    KeyTree();
    ~KeyTree();
    KeyTree(KeyTree&&) noexcept;
    KeyTree& operator=(KeyTree&&) noexcept;
    KeyTree(const KeyTree&) = delete;
    KeyTree& operator=(const KeyTree&) = delete;

    bool HasKey(std::u16string_view path) const;
    std::optional<std::u16string> GetDefault(std::u16string_view path) const;
    std::optional<std::u16string> GetValue(std::u16string_view path,
                                           std::u16string_view name) const;
    // Subkey names and named-value names of a key, in name order.
    HRESULT SubKeys(std::u16string_view path, std::vector<std::u16string>* names) const;
    HRESULT ValueNames(std::u16string_view path, std::vector<std::u16string>* names) const;
    bool Empty() const;

    // Creates the key and every missing key above it; opens it when it exists.
    HRESULT CreateKey(std::u16string_view path);
    HRESULT SetDefault(std::u16string_view path, std::u16string_view value);
    // S_FALSE when there was nothing to delete.
    HRESULT DeleteDefault(std::u16string_view path);
    HRESULT SetValue(std::u16string_view path, std::u16string_view name, std::u16string_view value);
    HRESULT DeleteValue(std::u16string_view path, std::u16string_view name);
    // Deletes the key with all its subkeys. The root cannot be deleted.
    HRESULT DeleteKey(std::u16string_view path);
    void Clear();

  private:
    struct Node;
    enum class NameKind { kSubKeys, kValues };
    const Node* Find(std::u16string_view path, HRESULT* result) const;
    HRESULT NamesAt(std::u16string_view path, NameKind kind,
                    std::vector<std::u16string>* names) const;
    Node* Find(std::u16string_view path, HRESULT* result);

    std::unique_ptr<Node> root_;
};

}  // namespace ovt::platform::registry
