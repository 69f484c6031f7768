// The start and the end of a message's data, whether it comes after DATA or
// in the chunks of BDAT: the message file opened, and at the end the
// component's own refusals, the host's verdict and the answer (over LMTP one
// per accepted recipient).
//
// The stored file: the From line when AddFromLine is set, then the data (with
// the From line, quoted the mboxrd way), then one closing CR LF unless
// ExactMessageBytes is set.
#pragma once

#include "ovt/smtp_interfaces.h"

namespace ovt::smtp {

class Session;
class Transaction;

// After MailStart: opens the message's file (the host's descriptor, or the
// file named, a new temporary one when none is), writes the From line, and
// sets what the data's reception counts. False when no file can be opened.
bool OpenMessage(Session& session);

// Whether the message has grown past the server's MaxMessageSize.
bool PastSizeLimit(const Transaction& transaction);

// Finishes the file (the closing CR LF, the flush) and notes the message's
// size and the component's own refusal, if any (Transaction::dataError);
// false when not every byte reached the file. A message the component
// refuses is discarded (MessageFile::Discard).
bool CloseMessage(Session& session);

// After CloseMessage: the component's own refusals (the size, damaged data,
// a file not whole), then MailReceived and the answer. Go on, or stop.
bool ConcludeMessage(Session& session, bool complete);

// The one way out of a message's data, whatever ended it: the session is
// logged in again, `reply` answers the message (the host's own reply when
// it is null), and the transaction starts over. Always go on. Over LMTP the
// answer goes to each accepted recipient.
bool LeaveDataPhase(Session& session, const char* reply);
// The same with one answer even over LMTP: a message failed before its end.
bool LeaveDataPhaseOnce(Session& session, const char* reply);
// The same after the host's verdict in MailReceived: accepted or refused,
// and over LMTP each recipient's reply that the host set in place of it.
bool LeaveWithVerdict(Session& session, SmtpActions verdict);

}  // namespace ovt::smtp
