// The server that adopted a user, as the user sees it (the server control
// implements it). The session's own way to the server is its ServerLink;
// this is what the user's properties read.
#pragma once

#include <cstdint>

#include "ovt/smtp_interfaces.h"

namespace ovt::objects {

class AdoptingServer {
  public:
    // The user's index in the server's Users collection, or -1.
    virtual int32_t IndexOfUser(ISmtpUser* user) const = 0;

  protected:
    ~AdoptingServer() = default;
};

}  // namespace ovt::objects
