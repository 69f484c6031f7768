// The HTTP/1.1 server of the capture mode (cpp-httplib): its own threads, a
// pool of workers that each serve one connection at a time, never the SMTP
// loop's thread. Every request passes the checks of request_guard.h first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/users_file.h"

namespace httplib {
class Server;
}

namespace ovt::host::capture {

struct ApiContext;
class BasicAuth;

class HttpServer {
  public:
    HttpServer(ApiContext& context, std::string host, int port, std::optional<UsersFile> users);
    ~HttpServer();

    // Binds and starts serving; false with the reason in `error`.
    bool Start(std::string* error);
    void Stop();
    // The address to open in a browser: http://HOST:PORT/.
    std::string Url() const;

  private:
    ApiContext& context_;
    std::string host_;
    int port_;
    std::unique_ptr<BasicAuth> auth_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace ovt::host::capture
