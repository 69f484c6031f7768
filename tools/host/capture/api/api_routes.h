// The routes of the web page, the JSON API, the live events and /metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace ovt::host::capture {

class EventHub;
class FailInjector;
class Indexer;
class MessageFiles;
class MessageIndex;
class SmtpMetrics;

struct ApiContext {
    MessageIndex& index;
    const MessageFiles& files;
    Indexer& indexer;
    EventHub& events;
    SmtpMetrics& metrics;
    FailInjector& fail;
    bool chaos = false;     // PUT /api/v1/chaos allowed
    std::string releaseTo;  // empty: release is off
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void RegisterRoutes(httplib::Server& server, ApiContext& context);

}  // namespace ovt::host::capture
