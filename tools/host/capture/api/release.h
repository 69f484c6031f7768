// Sending a captured message on to the SMTP server the operator named with
// --release-to (libcurl's SMTP client). The program's envelope lines are not
// sent; the sender is the message's envelope sender.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovt::host::capture {

// Whether a recipient given to the release is an address that can be sent
// to as it is (no line breaks, no brackets, a local part and a domain).
bool ReleasableAddress(const std::string& address);

// False with the reason in `error`.
bool ReleaseMessage(const std::string& server, const std::string& path, int64_t headBytes,
                    const std::string& sender, const std::vector<std::string>& recipients,
                    std::string& error);

}  // namespace ovt::host::capture
