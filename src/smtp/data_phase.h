// DATA and the data phase: the message body is written line by line into the
// session's message file until the end-of-data line, and the host accepts or
// refuses the message in MailReceived.
//
// The stored file: the From line when AddFromLine is set, then every data
// line with one leading dot removed (and, with the From line, quoted the
// mboxrd way) and CR LF after it, then one closing CR LF.
#pragma once

#include <cstdint>

#include "ovt/smtp_interfaces.h"

namespace ovt::smtp {

class Session;

// `endsData` is true when the line may end the data: it and the line before it
// were ended by CR LF, so that a "." reached through a bare LF is body text.
// `whole` is false for a line that was cut or held a NUL byte: such a line
// never ends the data, and a message with one is not accepted.
bool DataLineReceived(Session& session, char* line, int32_t length, bool endsData, bool whole);

// The one way out of the data phase, whatever ended it: the session is
// logged in again, `reply` answers the message (the host's own reply when
// it is null), and the transaction starts over. Always go on. Over LMTP the
// answer goes to each accepted recipient.
bool LeaveDataPhase(Session& session, const char* reply);
// The same after the host's verdict in MailReceived: accepted or refused,
// and over LMTP each recipient's reply that the host set in place of it.
bool LeaveWithVerdict(Session& session, SmtpActions verdict);

}  // namespace ovt::smtp
