// ovt_registry_host LIBRARY
//
// A host program that links only the platform layer. It creates the
// component's objects by ProgID and class identifier, which the platform
// finds in the registry ($OVT_REGISTRY) and loads with dlopen, and uses them.
// LIBRARY is the registered component file: the host checks that activation
// loaded it, loads its type library through the registry, and asks it
// DllCanUnloadNow.
//
// Prints "ok: <step>" for each step that passed; exits 1 at the first that
// did not, 0 when all passed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ovt/activation.h"
#include "ovt/host.h"
#include "ovt/message_loop.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/typeinfo.h"

namespace {

using ovt::Bstr;
using ovt::ComPtr;

// Ends the process through std::exit, which does not unwind the stack: on a failure the ComPtr and
// Bstr locals of main are not destroyed, so no component code runs after the FAIL line.
void Check(bool condition, const char* what) {
    if (condition) return;
    std::printf("FAIL: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

// Flushes after each step because stdout is fully buffered when it is a pipe; a parent reading it
// still gets the steps that passed if the process dies in a later one.
void Passed(const char* step) {
    std::printf("ok: %s\n", step);
    std::fflush(stdout);
}

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before returning, so another process may take the port first;
// main therefore retries. Returns 0 when bind or getsockname fails.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// Connects to the server and reads its greeting line while pumping the loop.
std::string ReadGreeting(int port) {
    // A blocking connect is enough although this same thread pumps the loop: the kernel completes
    // the handshake from the listen backlog before the server accepts.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The round limit ends the wait for a silent server; the empty or partial text then fails
        // the comparison in main.
        for (int round = 0; round < 400 && received.find("\r\n") == std::string::npos; ++round) {
            PumpMessages(25);
            char buffer[512];
            // MSG_DONTWAIT keeps recv from blocking the thread that pumps the messages. No data,
            // an error and a closed connection are handled alike: nothing is appended and the next
            // round begins.
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) received.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    for (int round = 0; round < 10; ++round) PumpMessages(10);  // let the server see the close
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    // A usage error exits with 2, so it can be told from the 1 of a failed check.
    if (argc != 2) {
        std::fprintf(stderr, "usage: ovt_registry_host LIBRARY\n");
        return 2;
    }
    const char* library = argv[1];

    // Nothing of the component is in the process before activation.
    Check(dlsym(RTLD_DEFAULT, "DllGetClassObject") == nullptr, "no class objects linked");
    // With RTLD_NOLOAD dlopen loads nothing: it gives a handle if the library is already in the
    // process and null otherwise. The checks after activation use the same probe and expect a
    // handle.
    Check(dlopen(library, RTLD_NOW | RTLD_NOLOAD) == nullptr, "library not loaded yet");
    Passed("component not loaded at start");

    {
        // The registered type library is the registered file's own.
        ComPtr<ITypeLib> lib;
        Check(LoadRegTypeLib(LIBID_OVTSMTPSERVERLib, 1, 0, 0x409, lib.put()) == S_OK,
              "type library loads from the registry");
        void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
        Check(handle != nullptr, "the type library's file was loaded");
        dlclose(handle);  // only the reference just taken
        TLIBATTR* attr = nullptr;
        Check(lib->GetLibAttr(&attr) == S_OK, "type library attributes");
        // The comparison is stored before the release because attr must not be read after
        // ReleaseTLibAttr.
        const bool same = attr->guid == LIBID_OVTSMTPSERVERLib && attr->wMajorVerNum == 1 &&
                          attr->wMinorVerNum == 0;
        lib->ReleaseTLibAttr(attr);
        Check(same, "type library identifier and version");
        Passed("type library loaded");
    }

    CLSID clsid = GUID_NULL;
    Check(CLSIDFromProgID(u"Orvanta.SmtpMessage.2", &clsid) == S_OK, "message ProgID resolves");
    Check(clsid == CLSID_SmtpMessage, "message ProgID names the message class");
    Check(CLSIDFromProgID(u"Orvanta.ovtSmtpServer", &clsid) == S_OK, "server ProgID resolves");
    Check(clsid == CLSID_ovtSmtpServer, "server ProgID names the server class");
    Passed("ProgIDs resolved");

    {
        // Resolved again because clsid was overwritten with the server's identifier in the step
        // before.
        Check(CLSIDFromProgID(u"Orvanta.SmtpMessage.2", &clsid) == S_OK, "message ProgID");
        ComPtr<ISmtpMessage> message;
        Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpMessage,
                               message.put_void()) == S_OK,
              "message created through the registry");
        void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
        Check(handle != nullptr, "activation loaded the registered library");
        dlclose(handle);  // only the reference just taken
        Bstr to = Bstr::FromUtf8("<someone@example.org>");
        Check(message->put_MailTo(to.get()) == S_OK, "message MailTo write");
        Bstr back;
        Check(message->get_MailTo(back.put()) == S_OK, "message MailTo read");
        Check(back.utf8() == "<someone@example.org>", "message MailTo round trip");
        Bstr file;
        Check(message->get_Filename(file.put()) == S_OK && file.length() == 0,
              "a detached message names no file");
        Passed("message round trip");
    }

    {
        ComPtr<IovtSmtpServer> server;
        Check(CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IovtSmtpServer, server.put_void()) == S_OK,
              "server created");
        // Address and greeting are set before Start. The address is the loopback one that
        // ReadGreeting connects to.
        Check(server->put_BindIP(Bstr(u"127.0.0.1").get()) == S_OK, "BindIP write");
        Check(server->put_GreetingMessage(Bstr(u"registry host").get()) == S_OK,
              "GreetingMessage write");
        bool started = false;
        int port = 0;
        // A port may be taken between FreeLoopbackPort and Start, so up to 20 fresh ports are
        // tried. The && chain skips put_Port and Start when no port was found.
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            port = FreeLoopbackPort();
            started = port != 0 && server->put_Port(port) == S_OK && server->Start() == S_OK;
        }
        Check(started, "server started on a free port");
        VARIANT_BOOL active = VARIANT_FALSE;
        Check(server->get_Activated(&active) == S_OK && active == VARIANT_TRUE, "activated");
        const std::string greeting = ReadGreeting(port);
        // The greeting text set above, "registry host", arrives wrapped as "220 registry host
        // ready." with CR LF.
        Check(greeting == "220 registry host ready.\r\n", "greeting received");
        Check(server->Stop() == S_OK, "server stopped");
        Check(server->get_Activated(&active) == S_OK && active == VARIANT_FALSE, "deactivated");
        Passed("server greeted a client");
    }

    // Unlike the earlier probes this handle is kept until the end, since canUnload points into the
    // library.
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    Check(handle != nullptr, "library still loaded");
    using CanUnloadFunction = HRESULT (*)();
    auto canUnload = reinterpret_cast<CanUnloadFunction>(dlsym(handle, "DllCanUnloadNow"));
    Check(canUnload != nullptr, "DllCanUnloadNow exported");
    {
        // The inner scope releases the user before the last query, so the answer must change from
        // S_FALSE to S_OK. A reference leaked by any earlier block would show there too.
        ComPtr<ISmtpUser> user;
        Check(CoCreateInstance(CLSID_SmtpUser, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUser,
                               user.put_void()) == S_OK,
              "user created");
        Check(canUnload() == S_FALSE, "a held user keeps the library");
        Passed("library held by a user");
    }
    Check(canUnload() == S_OK, "nothing holds the library any more");
    Passed("library free");
    // Closed after the last call through canUnload, as the pointer may dangle once the reference
    // is given up.
    dlclose(handle);
    return 0;
}
