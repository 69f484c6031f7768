// The session engine's frame: every complete line of a connection is routed
// by the user's state; command lines go through the Command event and the
// command table. The engine also keeps the idle timer, ends sessions and owns
// the user's state changes.
//
// Every entry point returns go on (true) or stop (false); stop means the
// server did not survive an event, or the connection may no longer be used:
// the caller then touches neither the user, nor the connection, nor the server.
#pragma once

#include <cstdint>

#include "ovt/smtp_interfaces.h"

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::smtp {

using objects::SmtpUser;

// Entry points of the connection.
bool LineReceived(SmtpUser& user, char* line, int32_t length, bool crlf);
void SendCompleted(SmtpUser& user);
void ConnectionClosed(SmtpUser& user);
void TimerFired(SmtpUser& user, uint32_t id);

// Shared with the command handlers, the AUTH exchange and the user object.
bool DispatchCommand(SmtpUser& user, char* line, int32_t length);
// Stores the new state first, then raises StateChange; true while the server exists.
bool SetState(SmtpUser& user, SmtpUserStates state);
// Raises Disconnected and takes the user out of the server's users.
bool EndSession(SmtpUser& user);
// The idle timer (identifier 1), with the server's current Timeout.
void StartIdleTimer(SmtpUser& user);
void StopIdleTimer(SmtpUser& user);

constexpr uint32_t kIdleTimerId = 1;

}  // namespace ovt::smtp
