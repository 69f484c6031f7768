// Starting and stopping the capture mode's parts.
#include "capture/capture_service.h"

#include "capture/api/api_routes.h"
#include "capture/http/event_hub.h"
#include "capture/http/http_server.h"
#include "capture/index/indexer.h"
#include "capture/index/message_files.h"
#include "capture/index/message_index.h"
#include "capture/index/sqlite_db.h"
#include "capture/mime/parsed_message.h"
#include "capture/tls/self_signed.h"

#include <curl/curl.h>

namespace ovt::host::capture {

struct CaptureService::Parts {
    std::unique_ptr<SelfSignedCertificate> certificate;
    std::unique_ptr<MessageFiles> files;
    std::unique_ptr<MessageIndex> index;
    EventHub events;
    std::unique_ptr<Indexer> indexer;
    std::unique_ptr<ApiContext> api;
    std::unique_ptr<HttpServer> http;
};

bool CaptureService::Wanted(const HostOptions& o) {
    const CaptureOptions& c = o.capture;
    return c.indexed() || c.tlsSelfSigned || !c.failRules.empty() || c.chaos;
}

CaptureService::CaptureService(EventLog& log) : log_(log), parts_(std::make_unique<Parts>()) {}

CaptureService::~CaptureService() {
    if (parts_->http) parts_->http->Stop();
    if (parts_->indexer) parts_->indexer->Stop();
}

std::unique_ptr<CaptureService> CaptureService::Start(HostOptions& options, EventLog& log,
                                                      std::string* error) {
    const CaptureOptions& c = options.capture;
    std::unique_ptr<CaptureService> service(new CaptureService(log));
    Parts& parts = *service->parts_;
    std::vector<FailRule> rules;
    for (const std::string& text : c.failRules) {
        std::optional<FailRule> rule = ParseFailRule(text, *error);
        if (!rule) return nullptr;
        rules.push_back(std::move(*rule));
    }
    service->fail_.Replace(std::move(rules));
    if (c.tlsSelfSigned) {
        parts.certificate = std::make_unique<SelfSignedCertificate>();
        if (!parts.certificate->Make(error)) return nullptr;
        options.tlsCertificateFile = parts.certificate->certificateFile();
        options.tlsKeyFile = parts.certificate->keyFile();
        log.Note("TLS with a certificate for localhost made at the start, SHA-256 fingerprint " +
                 parts.certificate->fingerprint() + ":\n" + parts.certificate->pem());
    }
    if (!c.indexed()) return service;

    std::optional<UsersFile> httpUsers;
    if (!c.httpAuthFile.empty()) {
        httpUsers = UsersFile::Load(c.httpAuthFile, error);
        if (!httpUsers) {
            *error = "--http-auth: " + *error;
            return nullptr;
        }
    }
    InitMime();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    parts.files = std::make_unique<MessageFiles>(options.storagePath,
                                                 options.storage == StorageMode::Maildir);
    try {
        parts.index = std::make_unique<MessageIndex>(parts.files->IndexPath());
    } catch (const SqliteError& e) {
        *error = std::string("the index: ") + e.what();
        return nullptr;
    }
    parts.indexer = std::make_unique<Indexer>(*parts.index, *parts.files, c.keep, parts.events,
                                              service->metrics_,
                                              [&log](const std::string& line) { log.Note(line); });
    if (c.http) {
        parts.api.reset(new ApiContext{*parts.index, *parts.files, *parts.indexer, parts.events,
                                       service->metrics_, service->fail_, c.chaos, c.releaseTo});
        parts.http =
            std::make_unique<HttpServer>(*parts.api, c.httpHost, c.httpPort, std::move(httpUsers));
        if (!parts.http->Start(error)) return nullptr;
        log.Note("web page and API on " + parts.http->Url() +
                 (c.httpAuthFile.empty() ? "" : " (basic authentication)"));
    }
    parts.indexer->Start();
    return service;
}

void CaptureService::Accepted(const AcceptedMessage& message) {
    metrics_.Accepted(message.size, message.mailToReplySeconds);
    if (!parts_->indexer) return;
    IndexJob job;
    job.path = message.path;
    job.size = message.size;
    job.envelope.sender = message.sender;
    job.envelope.recipients.assign(message.recipients.begin(), message.recipients.end());
    job.envelope.authUser = message.authUser;
    job.envelope.headBytes = static_cast<int64_t>(message.headBytes);
    parts_->indexer->Enqueue(std::move(job));
}

}  // namespace ovt::host::capture
