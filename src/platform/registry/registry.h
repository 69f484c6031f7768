// The registry: the stand-in for HKEY_CLASSES_ROOT that class registration
// writes and activation reads.
//
// The key tree lives in one file (see registry_format.h). A change is made in
// a Transaction, which holds an exclusive lock (flock on "<file>.lock") from
// the moment it loads the file until it commits or is discarded; a commit
// writes "<file>.tmp" beside the registry (mode 0600), syncs it and renames
// it over the registry, so readers see the old tree or the new one, never a
// part. A commit that was interrupted leaves only that one file, which the
// next commit replaces. A Snapshot reads the file under a shared lock.
//
//   registry::Transaction tx;
//   if (SUCCEEDED(registry::Registry::Configured().Begin(tx))) {
//       tx.CreateKey(u"Orvanta.SmtpUser\\CLSID");
//       tx.SetDefault(u"Orvanta.SmtpUser\\CLSID", u"{C6880E42-...}");
//       tx.Commit();
//   }
//
// Results: REGDB_E_READREGDB when the file cannot be read,
// REGDB_E_INVALIDVALUE when its content is malformed (the file is then left
// untouched), REGDB_E_WRITEREGDB when the lock or the new file cannot be
// made. A missing file is an empty registry.
#pragma once

#include <string>

#include "platform/registry/registry_tree.h"

namespace ovt::platform::registry {

// The configured location of the registry file: $OVT_REGISTRY when set and
// not empty, otherwise $XDG_CONFIG_HOME/ovtSmtpSrv/registry (when that is an
// absolute path), otherwise ~/.config/ovtSmtpSrv/registry. Read anew at each
// call. Empty when no home directory can be found.
std::string RegistryPath();

class Registry;

// A locked, loaded copy of the registry that can be changed and written back.
// Destroying an uncommitted transaction discards its changes.
class Transaction : public KeyTree {
  public:
    Transaction() = default;
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;

    bool Active() const { return lockFd_ >= 0; }
    // Writes the tree and ends the transaction; E_UNEXPECTED when not active.
    HRESULT Commit();
    // Ends the transaction without writing.
    void Discard();

  private:
    friend class Registry;
    std::string path_;
    int lockFd_ = -1;
};

// A read-only copy of the registry as it was when it was read.
class Snapshot : private KeyTree {
  public:
    using KeyTree::Empty;
    using KeyTree::GetDefault;
    using KeyTree::GetValue;
    using KeyTree::HasKey;
    using KeyTree::SubKeys;
    using KeyTree::ValueNames;
    const KeyTree& Keys() const { return *this; }

  private:
    friend class Registry;
};

class Registry {
  public:
    explicit Registry(std::string path) : path_(std::move(path)) {}
    // The registry at RegistryPath().
    static Registry Configured() { return Registry(RegistryPath()); }

    const std::string& Path() const { return path_; }

    // Takes the exclusive lock and loads the tree into `tx` (discarding what
    // `tx` held). Creates the registry's directory (mode 0700) when missing.
    HRESULT Begin(Transaction& tx) const;
    // Loads the tree into `snapshot` under a shared lock.
    HRESULT Read(Snapshot& snapshot) const;

  private:
    std::string path_;
};

}  // namespace ovt::platform::registry
