// --webhook: one HTTP POST per message, a JSON object with the envelope, the
// client, its TLS and the raw message (Base64), signed with HMAC-SHA256 when
// a secret is given. 2xx → 250; 4xx → 550; 5xx, no connection or the
// time-out → 451. Redirects are not followed (451).
#pragma once

#include <string>

#include "handoff/handoff.h"
#include "handoff/job_pool.h"

namespace ovt::host {

struct WebhookSettings {
    std::string url;     // http:// or https:// (certificates checked)
    std::string secret;  // empty: no signature header
    int timeoutMs = 30000;
    int maxAtOnce = 8;
};

// The header that carries the signature: "X-Ovt-Signature: sha256=<hex>",
// the HMAC-SHA256 of the request body under the secret.
constexpr const char* kWebhookSignatureHeader = "X-Ovt-Signature";

// The JSON body for a message whose bytes are `raw`.
std::string WebhookBody(const HandoffMessage& message, const std::string& raw);
// "sha256=" and the hex HMAC-SHA256 of `body` under `secret`.
std::string WebhookSignature(const std::string& secret, const std::string& body);
// What an HTTP status (0: no answer) means for the client.
HandoffVerdict WebhookVerdict(long status, const std::string& failure);

// Reads the secret from a file that only its owner (and group) may read;
// false with a message otherwise. One trailing line end is dropped.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);

class WebhookTarget {
  public:
    explicit WebhookTarget(WebhookSettings settings);
    ~WebhookTarget();

    void Submit(HandoffMessage message, HandoffDone done);

  private:
    HandoffVerdict Post(const HandoffMessage& message);

    WebhookSettings settings_;
    JobPool pool_;
};

}  // namespace ovt::host
