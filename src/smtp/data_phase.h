// DATA and the data phase: the message body is written line by line into the
// session's message file until the end-of-data line, every data line with
// one leading dot removed and CR LF after it (smtp/message_bounds.h has the
// start and the end shared with BDAT).
#pragma once

#include <cstdint>

namespace ovt::smtp {

class Session;

// `endsData` is true when the line may end the data: it and the line before it
// were ended by CR LF, so that a "." reached through a bare LF is body text.
// `whole` is false for a line that was cut or held a NUL byte: such a line
// never ends the data, and a message with one is not accepted.
bool DataLineReceived(Session& session, char* line, int32_t length, bool endsData, bool whole);

}  // namespace ovt::smtp
