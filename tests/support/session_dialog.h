// A session engine on its own: a Session over a scripted transport, with a
// host that records what the session asks of the server. No socket is opened
// and the message loop is never pumped: the test hands the connection its
// read and write notifications itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "smtp/session.h"
#include "support/scripted_transport.h"

namespace ovt::test {

// The server side as the session sees it, recording every event as a line of
// text ("MailFrom <a@b>", "StateChange 3 2", ...) and the users-collection
// changes ("Removed").
class RecordingHost final : public smtp::SessionHost {
  public:
    std::u16string myHostname = u"mail.test";
    std::u16string greeting = u"hello";
    std::u16string goodbye = u"bye";
    int32_t timeout = 120;
    bool addFromLine = false;
    SmtpAuthentications authentication = AuthNone;
    std::u16string mailFrom, mailTo, filename;
    bool fileAppend = false;
    bool listed = true;
    bool alive = true;
    int messagesReplaced = 0;

    std::vector<std::string> events;
    // Answers, preset by the test: the action of MailFrom, MailTo, MailReceived
    // and Authenticate.
    SmtpActions mailFromAnswer = Allow, mailToAnswer = Allow, receivedAnswer = Allow,
                authAnswer = Deny;
    // The event (by the start of its recorded line) inside which the server goes.
    std::string dieIn;

    bool ServerAlive() const override { return alive; }
    const std::u16string& MyHostname() const override { return myHostname; }
    const std::u16string& Greeting() const override { return greeting; }
    const std::u16string& Goodbye() const override { return goodbye; }
    int32_t TimeoutSeconds() const override { return timeout; }
    bool AddFromLine() const override { return addFromLine; }
    SmtpAuthentications Authentication() const override { return authentication; }
    // TLS is not configured for this host.
    const net::tls::TlsContext* TlsContext() const override { return nullptr; }
    bool TlsRequired() const override { return false; }
    bool AllowInsecureAuth() const override { return false; }
    void NoteSecured(const char*, const char*) override { events.push_back("Secured"); }

    const std::u16string& MailFrom() override { return mailFrom; }
    void SetMailFrom(std::u16string_view a) override { mailFrom = a; }
    const std::u16string& MailTo() override { return mailTo; }
    void SetMailTo(std::u16string_view a) override { mailTo = a; }
    const std::u16string& MessageFilename() override { return filename; }
    bool MessageFileAppend() override { return fileAppend; }
    void ReplaceMessage() override {
        ++messagesReplaced;
        mailFrom.clear();
        mailTo.clear();
    }
    bool Listed() override { return listed; }
    void RemoveFromUsers() override {
        listed = false;
        events.push_back("Removed");
    }

    bool RaiseCommand(BSTR* command) override {
        return Raised("Command " + BstrToNarrow(*command));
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
    bool RaiseMailStart() override { return Raised("MailStart"); }
    bool RaiseMailReset() override { return Raised("MailReset"); }
    bool RaiseMailReceived(SmtpActions* action) override {
        *action = receivedAnswer;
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
        const bool dies = !dieIn.empty() && line.rfind(dieIn, 0) == 0;
        events.push_back(std::move(line));
        if (dies) alive = false;
        return alive;
    }
};

// One session with its host and transport, as the user object would hold it.
class SessionDialog final : private net::SessionSocketOwner {
  public:
    RecordingHost* host;
    ScriptedTransport* transport;
    smtp::Session session;
    int linesHandled = 0;

    SessionDialog()
        : host(new RecordingHost()),
          transport(new ScriptedTransport()),
          session(this, std::unique_ptr<net::Transport>(transport)) {
        session.AttachHost(std::unique_ptr<smtp::SessionHost>(host));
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
        session.connection().OnRead(0);
        return transport->output;
    }
    // Records and returns the events since the last call.
    std::vector<std::string> TakeEvents() {
        std::vector<std::string> taken;
        taken.swap(host->events);
        return taken;
    }

  private:
    bool LineReceived(char* line, int32_t length, bool crlf, net::SessionSocket*) override {
        ++linesHandled;
        return session.LineReceived(line, length, crlf);
    }
    void SendCompleted(int32_t, net::SessionSocket*) override { session.SendCompleted(); }
    void ConnectionClosed(int32_t, net::SessionSocket*) override { session.ConnectionClosed(); }
    void TimerFired(uint32_t id, net::SessionSocket*) override { session.TimerFired(id); }
    void HoldForCallback() override {}
    void ReleaseAfterCallback() override {}
};

}  // namespace ovt::test
