// The HTTP server's set-up and its checks before and after every route.
#include "capture/http/http_server.h"

#include <chrono>

#include <httplib.h>

#include "capture/api/api_routes.h"
#include "capture/http/event_hub.h"
#include "capture/http/request_guard.h"

namespace ovt::host::capture {
namespace {

// Connections served at once; an open event stream holds one.
constexpr size_t kWorkers = 24;
thread_local std::chrono::steady_clock::time_point t_requestStart;

}  // namespace

HttpServer::HttpServer(ApiContext& context, std::string host, int port,
                       std::optional<UsersFile> users)
    : context_(context), host_(std::move(host)), port_(port) {
    if (users) auth_ = std::make_unique<BasicAuth>(std::move(*users));
}

HttpServer::~HttpServer() {
    Stop();
}

std::string HttpServer::Url() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

bool HttpServer::Start(std::string* error) {
    server_ = std::make_unique<httplib::Server>();
    httplib::Server& s = *server_;
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    s.set_keep_alive_timeout(5);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);
    s.set_payload_max_length(1 << 20);
    const bool loopbackOnly = IsLoopbackHost(host_);
    BasicAuth* auth = auth_.get();
    s.set_pre_routing_handler(
        [loopbackOnly, auth](const httplib::Request& req, httplib::Response& res) {
            t_requestStart = std::chrono::steady_clock::now();
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            const auto refuse = [&](int status, const char* text) {
                res.status = status;
                res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            };
            if (!HostAllowed(req.get_header_value("Host"), loopbackOnly)) {
                return refuse(403, "this server answers only to a loopback host name");
            }
            if (auth != nullptr && !auth->Check(req.get_header_value("Authorization"))) {
                res.set_header("WWW-Authenticate", "Basic realm=\"ovt-smtpd\", charset=\"UTF-8\"");
                return refuse(401, "authentication required");
            }
            if (!SameOrigin(req.method, req.get_header_value("Origin"),
                            req.get_header_value("Host"), req.get_header_value("Sec-Fetch-Site"))) {
                return refuse(403, "a change must come from this server's own page");
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - t_requestStart)
                              .count();
        char timing[48];
        std::snprintf(timing, sizeof timing, "app;dur=%.3f", ms);
        res.set_header("Server-Timing", timing);
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& failure) {
            std::string what = "internal error";
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(what + "\n", "text/plain; charset=utf-8");
        });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content("not found\n", "text/plain; charset=utf-8");
    });
    RegisterRoutes(s, context_);
    if (port_ == 0) {
        port_ = s.bind_to_any_port(host_);
        if (port_ < 0) port_ = 0;
    } else if (!s.bind_to_port(host_, port_)) {
        port_ = 0;
    }
    if (port_ == 0) {
        *error = "--http: cannot listen on " + host_ + ": " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void HttpServer::Stop() {
    if (!server_) return;
    // Open event streams end first, so that their workers are free to stop.
    context_.events.Close();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace ovt::host::capture
