// Who may use the web page and the API: the Host a request names (so a
// page of another site that a DNS name points at loopback cannot read the
// mail), the origin of a request that changes something (so another site's
// page cannot delete or release through the user's browser), and HTTP basic
// authentication against a users file.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/users_file.h"

namespace ovt::host::capture {

// With the server bound to loopback, only loopback names are served:
// localhost, NAME.localhost, 127.x.x.x, [::1] (any port).
bool HostAllowed(std::string_view hostHeader, bool loopbackOnly);

// A request that changes state comes from the page itself: its Origin is
// the Host it was sent to, or the browser says it is same-origin; a client
// that is no browser sends neither and is let through.
bool SameOrigin(std::string_view method, std::string_view origin, std::string_view host,
                std::string_view fetchSite);

// Whether an address is loopback (127.0.0.0/8, ::1, "localhost").
bool IsLoopbackHost(std::string_view host);

class BasicAuth {
  public:
    explicit BasicAuth(UsersFile users) : users_(std::move(users)) {}
    // Checks an Authorization header; a pair that passed is remembered (as
    // a hash with a key of this process), so a page's many requests cost one
    // crypt(3).
    bool Check(std::string_view authorization);

  private:
    UsersFile users_;
    std::string key_ = RandomKey();
    std::mutex lock_;
    std::set<std::string> passed_;
    static std::string RandomKey();
};

}  // namespace ovt::host::capture
