#include "smtp/data_phase.h"

#include <time.h>

#include <string>

#include "events/event_raise.h"
#include "objects/smtp_message.h"
#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "smtp/command_table.h"
#include "smtp/from_line.h"
#include "smtp/replies.h"
#include "smtp/session_engine.h"

namespace ovt::smtp {

bool HandleData(SmtpUser& user, char*, int32_t) {
    if (user.message().mail_from().empty()) {
        Reply(user, "503 need MAIL command first\r\n");
        return true;
    }
    if (user.message().mail_to().empty()) {
        Reply(user, "503 need recepient first\r\n");
        return true;
    }
    server::SmtpServer* server = user.server();
    if (!events::RaiseMailStart(server->event_source(), user.as_interface())) return false;

    objects::SmtpMessage& message = user.message();
    if (message.filename().empty()) message.AssignTempFile();
    const std::string path = Bytes(message.filename());
    const bool append = message.file_append();
    MessageFile& file = user.session().messageFile;
    file.Close();
    if (path.empty() || !file.Open(path, append)) {
        Reply(user, "550 unable to receive mail at this time, try later\r\n");
        return true;
    }
    if (server->add_from_line()) {
        platform::SYSTEMTIME utc{};
        platform::GetSystemTime(&utc);
        file.Write(ComposeFromLine(Bytes(message.mail_from()), utc));
    }
    Reply(user, "354 enter mail, end with \".\" on a line by itself\r\n");
    return SetState(user, StateSendingMessage);
}

namespace {

// The end of the data: the file is finished and the host asked.
bool EndOfData(SmtpUser& user) {
    auto& session = user.session();
    bool complete = true;
    if (session.messageFile.is_open()) {
        session.messageFile.Write("\r\n");
        complete = session.messageFile.Close();
    }
    server::SmtpServer* server = user.server();
    BSTR command = ToBstr(".");
    if (!events::RaiseCommand(server->event_source(), user.as_interface(), &command)) {
        SysFreeString(command);
        return false;
    }
    const bool dropped = command == nullptr || SysStringLen(command) == 0 || command[0] == 0;
    SysFreeString(command);
    if (dropped) {
        session.state = StateLoggedIn;
        user.ReplaceMessage();
        return true;
    }
    if (!complete) {
        // Not every byte reached the file: the message is not accepted.
        session.state = StateLoggedIn;
        Reply(user, "451 Requested action aborted: local error in processing\r\n");
        user.ReplaceMessage();
        return true;
    }
    SmtpActions action = Allow;
    if (!events::RaiseMailReceived(server->event_source(), user.as_interface(), &action)) {
        return false;
    }
    session.state = StateLoggedIn;  // stored directly: no StateChange
    Reply(user, action != Deny ? "250 message accepted for delivery\r\n"
                               : "550 could not accept message\r\n");
    user.ReplaceMessage();
    return true;
}

}  // namespace

namespace {

// Every data line restarts the time-out. Lines that arrive within one tick of
// the coarse clock (a few milliseconds, typically the lines of one read) share
// one restart: the deadline is the same to within that tick.
void RestartIdleTimerForData(SmtpUser& user) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const int64_t tick = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    auto& session = user.session();
    if (tick == session.dataTimerRestart) return;
    session.dataTimerRestart = tick;
    StartIdleTimer(user);
}

}  // namespace

bool DataLineReceived(SmtpUser& user, char* line, int32_t length, bool endsData) {
    RestartIdleTimerForData(user);
    if (length == 1 && line[0] == '.' && endsData) return EndOfData(user);
    MessageFile& file = user.session().messageFile;
    if (!file.is_open()) return true;
    std::string_view text(line, static_cast<size_t>(length));
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    file.Write(text);
    file.Write("\r\n");
    return true;
}

}  // namespace ovt::smtp
