// Test helpers for the server: a started server on a free loopback port, a
// non-blocking client that the test thread drives while it pumps the loop,
// and an event sink that records what it sees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ovtSmtpSrv.h"

namespace ovt::test {

// Pumps the thread's message loop until `done` holds or `timeoutMs` passes.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Pumps for about `ms` milliseconds.
void PumpFor(int ms);

// A port on 127.0.0.1 that nothing listens on at the moment.
LONG FreePort();

// The text of a BSTR-returning property, as UTF-8.
template <class T, class M>
std::string Text(T* object, M member) {
    Bstr value;
    (object->*member)(value.put());
    return value.utf8();
}

// Makes a server on 127.0.0.1 and starts it on a free port.
ComPtr<IovtSmtpServer> MakeServer();
ComPtr<IovtSmtpServer> StartServer(LONG* port);

// A client connection to 127.0.0.1, driven from the test thread.
class Client {
  public:
    explicit Client(LONG port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void Send(std::string_view bytes);
    // Reads until one complete reply (its last line "ddd ...\r\n") has come;
    // returns it whole, or what came when the time ran out.
    std::string ReadReply(int timeoutMs = 5000);
    // Sends a line with CR LF and reads the reply.
    std::string Command(std::string_view line, int timeoutMs = 5000);
    // Reads whatever arrives within `ms` (pumping meanwhile).
    std::string ReadFor(int ms);
    // True once the server has closed the connection (pumping meanwhile).
    bool WaitClosed(int timeoutMs = 5000);
    void Close();
    // Resets the connection (RST) instead of closing it.
    void Reset();
    int fd() const { return fd_; }

  private:
    bool Fill();  // reads what is there; false at EOF
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// Records events as text lines, and lets a test answer them.
class Recorder final : public ServerEventSink {
  public:
    std::vector<std::string> events;
    std::function<void(ISmtpUser*, SmtpActions&)> connecting;
    std::function<void(ISmtpUser*, BSTR&)> command;
    std::function<void(ISmtpUser*, SmtpActions&)> connected;
    std::function<void(ISmtpUser*)> disconnected;
    std::function<void(ISmtpUser*, SmtpUserStates, SmtpUserStates)> stateChange;
    std::function<void(ISmtpUser*, BSTR, VARIANT&)> verifyAddress;
    std::function<void(ISmtpUser*, BSTR&, SmtpActions&)> mailFrom;
    std::function<void(ISmtpUser*, BSTR&, SmtpActions&)> mailTo;
    std::function<void(ISmtpUser*, SmtpActions&)> mailReceived;
    std::function<void(ISmtpUser*)> mailStart;
    std::function<void(ISmtpUser*)> mailReset;
    std::function<void(ISmtpUser*, BSTR, BSTR, SmtpAuthentications, SmtpActions&)> authenticate;

    // Attaches without holding the server, so that a test can let the server
    // go from inside an event; the sink is then released by the server.
    HRESULT AttachWithoutHold(IUnknown* server);

    bool Has(const std::string& prefix) const;
    size_t CountOf(const std::string& prefix) const;

    void OnConnecting(ISmtpUser* u, SmtpActions& a) override;
    void OnCommand(ISmtpUser* u, BSTR& c) override;
    void OnConnected(ISmtpUser* u, SmtpActions& a) override;
    void OnDisconnected(ISmtpUser* u) override;
    void OnStateChange(ISmtpUser* u, SmtpUserStates n, SmtpUserStates o) override;
    void OnVerifyAddress(ISmtpUser* u, BSTR address, VARIANT& r) override;
    void OnExpandAddress(ISmtpUser* u, BSTR address, VARIANT& r) override;
    void OnMailFrom(ISmtpUser* u, BSTR& address, SmtpActions& a) override;
    void OnMailTo(ISmtpUser* u, BSTR& address, SmtpActions& a) override;
    void OnMailReceived(ISmtpUser* u, SmtpActions& a) override;
    void OnMailStart(ISmtpUser* u) override;
    void OnMailReset(ISmtpUser* u) override;
    void OnAuthenticate(ISmtpUser* u, BSTR name, BSTR password, SmtpAuthentications m,
                        SmtpActions& a) override;
};

// A directory under the temporary directory, removed with its files.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace ovt::test
