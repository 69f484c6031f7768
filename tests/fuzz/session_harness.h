// One whole session per fuzz input: a server started on 127.0.0.1 (kept from
// one input to the next while it lives), a host whose answers the input's
// first bytes choose, and a client in the same thread that sends the rest of
// the input and reads what comes back, pumping the message loop meanwhile.
//
// After every input the harness checks what must hold whatever the bytes:
// the session ended, every reply line is well formed, nothing follows the
// 221 of a QUIT, no user is left in the collection, and no descriptor and no
// temporary message file outlives the session. A check that fails aborts, so
// that the fuzzer reports the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovt::fuzz {

// The number of bytes at the start of an input that choose the host's answers
// (the fifth: which extensions the server offers: CHUNKING, BINARYMIME, LMTP,
// enhanced status codes, strict parameters, DSN, SMTPUTF8).
constexpr size_t kHostChoiceBytes = 5;

// Runs one session: `choices` are the input's first kHostChoiceBytes bytes
// (fewer are read as zero), `prefix` goes to the server before `stream`.
void RunSession(const uint8_t* choices, size_t choiceCount, std::string_view prefix,
                std::string_view stream);

}  // namespace ovt::fuzz
