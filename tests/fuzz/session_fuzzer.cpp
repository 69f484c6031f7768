// The whole session engine fed with arbitrary bytes by a real client over
// loopback, with a host whose answers the input's first bytes choose (see
// session_harness.h for what is checked after every input).
//
// Input: five bytes for the host, then what the client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ovt::fuzz::kHostChoiceBytes;
    const size_t choices = size < kHostChoiceBytes ? size : kHostChoiceBytes;
    ovt::fuzz::RunSession(
        data, choices, {},
        std::string_view(reinterpret_cast<const char*>(data) + choices, size - choices));
    return 0;
}
