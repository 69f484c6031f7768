// A session engine on its own: a Session over a scripted transport, with a
// server link that records what the session asks of the server. No socket is
// opened and the message loop is never pumped: the test hands the connection
// its read and write notifications itself.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "smtp/session.h"
#include "support/scripted_transport.h"

namespace ovt::test {

// The server a link names, kept apart so that it exists before the link.
struct RecordedServer {
    platform::Liveness serverLiveness;
};

// The server side as the session sees it, recording every event as a line of
// text ("MailFrom <a@b>", "StateChange 3 2", ...) and the users-collection
// changes ("Removed"), and counting every call that crosses the link.
class RecordingHost final : private RecordedServer, public smtp::ServerLink {
  public:
    explicit RecordingHost(smtp::Session& session)
        : ServerLink(serverLiveness.token()),
          mailFrom(session.transaction().mailFrom),
          mailTo(session.transaction().mailTo),
          session_(session) {
        settings->myHostname = u"mail.test";
        settings->greeting = u"hello";
        settings->goodbye = u"bye";
        settings->addFromLine = false;
    }

    // The settings the session reads, and names for the ones tests change.
    std::shared_ptr<smtp::SessionSettings> settings = std::make_shared<smtp::SessionSettings>();
    SmtpAuthentications& authentication = settings->authentication;
    // The session's transaction: its sender and first recipient, and the
    // file name this host gives each message in MailStart.
    std::u16string& mailFrom;
    std::u16string& mailTo;
    std::u16string filename;
    bool fileAppend = false;  // the file MailStart names is appended to
    bool listed = true;
    bool alive = true;
    int messagesReplaced = 0;
    // Every call the session made across the link.
    int calls = 0;

    std::vector<std::string> events;
    // Answers, preset by the test: the action of MailFrom, MailTo, MailReceived
    // and Authenticate.
    SmtpActions mailFromAnswer = Allow, mailToAnswer = Allow, receivedAnswer = Allow,
                authAnswer = Deny;
    // The event (by the start of its recorded line) inside which the server goes.
    std::string dieIn;
    // Runs inside MailReceived, as a host's handler would.
    std::function<void(smtp::Transaction&)> onMailReceived;

    bool Listed() override {
        ++calls;
        return listed;
    }
    void RemoveFromUsers() override {
        ++calls;
        listed = false;
        events.push_back("Removed");
    }

    smtp::CommandEvent RaiseCommand(std::string_view line, Bstr& command) override {
        command = Bstr::FromUtf8(line);
        return Raised("Command " + BstrToNarrow(command.get())) ? smtp::CommandEvent::Raised
                                                                : smtp::CommandEvent::Stop;
    }
    bool RaiseStateChange(SmtpUserStates n, SmtpUserStates o) override {
        return Raised("StateChange " + std::to_string(n) + " " + std::to_string(o));
    }
    bool RaiseDisconnected() override { return Raised("Disconnected"); }
    bool RaiseVerifyAddress(BSTR address, VARIANT*) override {
        return Raised("VerifyAddress " + BstrToNarrow(address));
    }
    bool RaiseMailFrom(BSTR* address, SmtpActions* action) override {
        *action = mailFromAnswer;
        return Raised("MailFrom " + BstrToNarrow(*address));
    }
    bool RaiseMailTo(BSTR* address, SmtpActions* action) override {
        *action = mailToAnswer;
        return Raised("MailTo " + BstrToNarrow(*address));
    }
    bool RaiseMailStart() override {
        if (!filename.empty()) session_.transaction().SetFilename(filename);
        if (fileAppend) session_.transaction().SetFileAppend(true);
        return Raised("MailStart");
    }
    bool RaiseMailReset() override { return Raised("MailReset"); }
    bool RaiseMailReceived(SmtpActions* action) override {
        *action = receivedAnswer;
        if (onMailReceived) onMailReceived(session_.transaction());
        return Raised("MailReceived");
    }
    bool RaiseAuthenticate(BSTR user, BSTR password, SmtpAuthentications method,
                           SmtpActions* action) override {
        *action = authAnswer;
        return Raised("Authenticate " + BstrToNarrow(user) + " " + BstrToNarrow(password) + " " +
                      std::to_string(method));
    }

  private:
    bool Raised(std::string line) {
        ++calls;
        const bool dies = !dieIn.empty() && line.rfind(dieIn, 0) == 0;
        events.push_back(std::move(line));
        if (dies) {
            alive = false;
            serverLiveness.End();
        }
        return alive;
    }

    smtp::Session& session_;
};

// One session with its server link and transport, owned as the user object
// would own it.
class SessionDialog final : private smtp::SessionOwner {
  public:
    ScriptedTransport* transport;
    smtp::Session session;
    RecordingHost* host;
    // Lines the connection has handed to the session so far.
    int linesHandled = 0;

    SessionDialog()
        : transport(new ScriptedTransport()),
          session(this, std::unique_ptr<net::Transport>(transport)),
          host(new RecordingHost(session)) {
        session.AttachServer(host->settings, std::unique_ptr<smtp::ServerLink>(host));
    }

    // The greeting and the first write notification, as after an accept.
    void Open() {
        session.QueueGreeting();
        session.connection().OnWrite(0);
    }
    // The client's bytes arrive in one read; returns what the session sent back.
    std::string Send(const std::string& bytes) {
        transport->output.clear();
        transport->input += bytes;
        linesSent_ += static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
        session.connection().OnRead(0);
        // What the connection did not hand on waits in its receive buffer.
        const net::ReceiveBuffer& waiting = session.connection().receive_buffer();
        linesHandled =
            linesSent_ - static_cast<int>(std::count(waiting.data(),
                                                     waiting.data() + waiting.unconsumed(), '\n'));
        return transport->output;
    }
    // The same for bytes that take several reads: read until every byte is
    // taken (or the session takes no more).
    std::string SendAll(const std::string& bytes) {
        transport->output.clear();
        transport->input += bytes;
        for (size_t left = transport->input.size(); left > 0;) {
            session.connection().OnRead(0);
            if (transport->input.size() == left) break;
            left = transport->input.size();
        }
        return transport->output;
    }
    // Records and returns the events since the last call.
    std::vector<std::string> TakeEvents() {
        std::vector<std::string> taken;
        taken.swap(host->events);
        return taken;
    }

  private:
    void HoldSession() override {}
    void ReleaseSession() override {}
    bool SessionWanted() const override { return true; }
    void TransactionEnds(smtp::Transaction&) override { ++host->messagesReplaced; }

    int linesSent_ = 0;
};

}  // namespace ovt::test
