// The AUTH exchange: every input is a session that has said EHLO and whose
// next line begins with "AUTH ", so that the bytes go to the mechanism name,
// the initial response and the lines of the exchange. The host's first bytes
// choose the permitted mechanisms and how Authenticate is answered (Deny,
// Allow, another value, or a check of the password through CalcCramMD5), and
// may disconnect the user or let go of the server inside the exchange.
//
// Input: four bytes for the host, then the rest of the AUTH line and what
// follows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ovt::fuzz::kHostChoiceBytes;
    const size_t choices = size < kHostChoiceBytes ? size : kHostChoiceBytes;
    ovt::fuzz::RunSession(
        data, choices, "EHLO client.fuzz.test\r\nAUTH ",
        std::string_view(reinterpret_cast<const char*>(data) + choices, size - choices));
    return 0;
}
