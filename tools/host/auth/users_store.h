// The users file in use. A reload (SIGHUP) puts a new one in its place
// while sessions of every thread check against it: each check takes the
// one in use at that moment and keeps it for as long as it needs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/users_file.h"

namespace ovt::host {

class UsersStore {
  public:
    explicit UsersStore(std::optional<UsersFile> users) {
        if (users) users_ = std::make_shared<const UsersFile>(std::move(*users));
    }

    // Null when the program has no users file.
    std::shared_ptr<const UsersFile> Current() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return users_;
    }
    void Replace(UsersFile users) {
        auto next = std::make_shared<const UsersFile>(std::move(users));
        const std::lock_guard<std::mutex> hold(mutex_);
        users_ = std::move(next);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const UsersFile> users_;
};

}  // namespace ovt::host
