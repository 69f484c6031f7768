/*
 * Routes each received line by the user's state to the message data, the AUTH exchange or the
 * command table, and pauses the idle timer while a command is handled. A command line first passes
 * through the Command event, where the host may rewrite or clear it, and is then split into verb
 * and argument for its handler. A false result goes straight up to the caller, with no further use
 * of the user on the way. Ending a session raises Disconnected before the user leaves the server's
 * collection, and TimerFired relies on that membership to recognise a finished session.
 */
#include "smtp/session_engine.h"

#include <string>

#include "auth/auth_exchange.h"
#include "events/event_raise.h"
#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"
#include "smtp/command_table.h"
#include "smtp/data_phase.h"
#include "smtp/replies.h"

namespace ovt::smtp {

namespace {

// In milliseconds: a Timeout of 2147484 seconds or more would exceed it and is cut down to it.
constexpr uint32_t kLargestTimerPeriod = 0x7FFFFFFF;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void StartIdleTimer(SmtpUser& user) {
    server::SmtpServer* server = user.server();
    if (server == nullptr) return;
    const int64_t seconds = server->timeout();
    if (seconds <= 0) {
        // A Timeout of 0 or less turns the idle time-out off.
        StopIdleTimer(user);
        return;
    }
    // Computed in 64 bits, so that a large Timeout is clamped below instead of wrapping round to a
    // short period.
    const int64_t period = seconds * 1000;
    user.connection().StartTimer(
        period > kLargestTimerPeriod ? kLargestTimerPeriod : static_cast<uint32_t>(period),
        kIdleTimerId);
}

void StopIdleTimer(SmtpUser& user) { user.connection().StopTimer(kIdleTimerId); }

bool LineReceived(SmtpUser& user, char* line, int32_t length, bool crlf) {
    // A user whose server is gone serves nothing more.
    if (user.server() == nullptr) return false;
    auto& session = user.session();
    // The ending of each line is remembered whatever the state, so the last command line counts as
    // the predecessor of the first data line. Data handling gets true only when both this line and
    // the one before ended in CR LF; a "." after a line with a bare LF arrives with false.
    const bool previousCrLf = session.lastLineCrLf;
    session.lastLineCrLf = crlf;
    switch (session.state) {
        case StateSendingMessage:
            return DataLineReceived(user, line, length, crlf && previousCrLf);
        case StateSendingAuth:
            return auth::ExchangeLineReceived(user, line, length);
        default:
            return DispatchCommand(user, line, length);
    }
}

bool DispatchCommand(SmtpUser& user, char* line, int32_t length) {
    if (length <= 0) return true;  // an empty line: no reply, no event, timer unchanged
    server::SmtpServer* server = user.server();
    if (server == nullptr) return false;
    StopIdleTimer(user);

    BSTR command = ToBstr(std::string_view(line, static_cast<size_t>(length)));
    // The string goes by address because the host may replace it; from here on only the returned
    // text counts. On false just the string is freed.
    if (!events::RaiseCommand(server->event_source(), user.as_interface(), &command)) {
        SysFreeString(command);
        return false;
    }
    // A command the host has emptied counts as handled: no reply is sent, but the timer stopped
    // above must run again.
    if (command == nullptr || SysStringLen(command) == 0 || command[0] == 0) {
        SysFreeString(command);
        StartIdleTimer(user);
        return true;
    }
    std::string text = Bytes(command);
    SysFreeString(command);

    // The verb runs up to the first space; bytes are counted throughout.
    const size_t space = text.find(' ');
    std::string verb = text.substr(0, space);
    for (char& c : verb) c = Upper(c);
    // The argument points into text, so it is valid only until the handler returns. "MAIL
    // FROM:<a>" gives "FROM:<a>" with length 8, "QUIT " gives length 0, and "QUIT" gives an empty
    // string with length -1.
    char* argument = space == std::string::npos ? text.data() + text.size()
                                                : text.data() + space + 1;
    const int32_t argumentLength =
        space == std::string::npos ? -1 : static_cast<int32_t>(text.size() - space - 1);

    if (const Command* entry = FindCommand(verb)) {
        if (!entry->handler(user, argument, argumentLength)) return false;
        if (entry->handler == HandleQuit) return false;
    } else {
        Reply(user, "500 Command unrecognized: \"" + AsText(verb) + "\"\r\n");
    }
    StartIdleTimer(user);
    return true;
}

bool SetState(SmtpUser& user, SmtpUserStates state) {
    auto& session = user.session();
    // Setting the current state again raises no event. Without a server the new state is still
    // stored, silently.
    if (session.state == state) return true;
    const SmtpUserStates old = session.state;
    session.state = state;
    server::SmtpServer* server = user.server();
    if (server == nullptr) return true;
    return events::RaiseStateChange(server->event_source(), user.as_interface(), state, old);
}

bool EndSession(SmtpUser& user) {
    server::SmtpServer* server = user.server();
    if (server == nullptr) return true;
    // Raised while the user is still listed, so a sink can find it in the collection; after false
    // there is no collection left to remove it from.
    if (!events::RaiseDisconnected(server->event_source(), user.as_interface())) return false;
    // The server's reference goes; the user itself is held by whoever called.
    server->users().Remove(user.as_interface());
    return true;
}

void SendCompleted(SmtpUser& user) {
    if (user.server() == nullptr) return;
    if (user.session().state != StateConnecting) return;
    // The timer is started first because the StateChange event may end the server, after which the
    // user must not be touched.
    StartIdleTimer(user);
    SetState(user, StateLoggedIn);
}

void TimerFired(SmtpUser& user, uint32_t) {
    server::SmtpServer* server = user.server();
    if (server == nullptr || server->users().IndexOf(user.as_interface()) < 0) {
        // The session has already ended; a user the host still holds does not
        // time out a second time.
        StopIdleTimer(user);
        return;
    }
    Reply(user, "500 timeout value exceeded... bye...\r\n");
    EndSession(user);
}

void ConnectionClosed(SmtpUser& user) { EndSession(user); }

bool HandleQuit(SmtpUser& user, char*, int32_t) {
    server::SmtpServer* server = user.server();
    Reply(user, "221 " + Bytes(server->goodbye()) + " closing connection\r\n");
    user.connection().FlushQueue();
    EndSession(user);
    return false;  // lines after QUIT are not read
}

}  // namespace ovt::smtp
