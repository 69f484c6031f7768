// The challenge a server issues for CRAM-MD5 (RFC 2195). The sequence number
// in it is one atomic counter for the process, so servers on several threads
// never issue the same challenge.
#pragma once

#include <string>
#include <string_view>

namespace ovt::auth {

// "<" seconds-since-1970 "." unique-digits "@" hostname ">". The digits after
// the dot are the issuing thread's identifier, ten digits wide, followed by a
// process-wide sequence number: no two challenges of the process share them.
std::string MakeCramChallenge(std::string_view hostname);

}  // namespace ovt::auth
