// Reading addresses as the client gave them after MAIL FROM:, RCPT TO: or VRFY.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

// The address itself: blanks, the angle brackets around it and any
// parameters after it ("<bob@example.org> NOTIFY=NEVER" gives bob@example.org).
std::string_view BareAddress(std::string_view text);

// Whether the bare address ends in "@" + one of `domains` (lower case),
// compared without regard to ASCII case.
bool InAcceptedDomain(std::string_view text, const std::vector<std::string>& domains);

// The part of the bare address before its last '@' (all of it without one).
std::string_view LocalPart(std::string_view text);

}  // namespace ovt::host
