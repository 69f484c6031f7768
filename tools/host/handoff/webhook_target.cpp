/*
 * Posts each message to a web address and turns the HTTP outcome into an SMTP reply. Submit queues
 * the message with its callback; a pool thread then reads the file, builds the JSON body, signs
 * it, sends it and maps the status to a verdict. A message still waiting at shutdown is answered
 * with 421 instead. The calls block, so at most `maxAtOnce` requests run together.
 */
#include "handoff/webhook_target.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace ovt::host {
namespace {

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 input bytes need 4 * 2 + 1 =
// 9, and the returned length of 8 cuts it off again.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Everything from `offset` of the file `fd`, which is closed.
bool ReadAllFrom(int fd, off_t offset, std::string* out) {
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        out->append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    close(fd);
    // The loop ends with 0 at the end of the file and with -1 on a read error; in the latter case
    // `out` keeps what was read before.
    return n == 0;
}

// libcurl takes any other count than the full one as a write error, and without a callback it
// would print the answer to standard output.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// `auth` and `tls` are null, not missing, when they do not apply. `size` counts the message's own
// bytes, before Base64 makes them a third longer.
std::string WebhookBody(const HandoffMessage& m, const std::string& raw) {
    nlohmann::json body = {
        {"id", m.messageId},
        {"session", m.sessionId},
        {"sender", m.sender},
        {"recipients", m.recipients},
        {"client", {{"address", m.clientAddress}, {"port", m.clientPort}, {"helo", m.helo}}},
        {"auth",
         m.authUser.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"user", m.authUser}}},
        {"tls", m.tlsProtocol.empty()
                    ? nlohmann::json(nullptr)
                    : nlohmann::json{{"protocol", m.tlsProtocol}, {"cipher", m.tlsCipher}}},
        {"size", raw.size()},
        {"raw", Base64(raw)},
    };
    // Client text that is not UTF-8 is replaced, not refused.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The receiver must compute this over the body bytes as they arrive, since JSON written anew may
// differ. Each byte gives two lowercase digits: 0xa7 becomes "a7".
std::string WebhookSignature(const std::string& secret, const std::string& body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

// What is neither 2xx nor 4xx ends as a temporary 451, so an unfollowed 302 makes the client try
// again. `failure` counts only when the status is 0.
HandoffVerdict WebhookVerdict(long status, const std::string& failure) {
    if (status >= 200 && status < 300) return {"250 2.0.0 message accepted", {}};
    if (status >= 400 && status < 500) {
        return {"550 5.7.1 the message was refused (HTTP " + std::to_string(status) + ")", {}};
    }
    // Control bytes are dropped to keep the reply on one line.
    std::string why = status > 0 ? "HTTP " + std::to_string(status) : WithoutControls(failure, 120);
    return {"451 4.3.0 the message could not be handed on (" + why + "), try again later", {}};
}

bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // Group reading is allowed, group writing is not: 0640 passes, 0644 and 0660 are refused.
    if ((st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
        close(fd);
        *error = path + " may be read or changed by others: make it mode 0600 or 0640";
        return false;
    }
    close(fd);
    secret->clear();
    if (!ReadAllFrom(open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, secret)) {
        *error = "cannot read " + path;
        return false;
    }
    // In this order a CR LF goes as one line end. Of two newlines only the last is dropped, and
    // the other stays part of the secret.
    if (secret->ends_with('\n')) secret->pop_back();
    if (secret->ends_with('\r')) secret->pop_back();
    if (secret->empty()) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

// The comma expression sets up libcurl before the pool starts its threads. `settings_` must stay
// declared before `pool_`: it is read here, and running jobs still use it while the pool's
// destructor joins them.
WebhookTarget::WebhookTarget(WebhookSettings settings)
    : settings_(std::move(settings)), pool_((GlobalInitOnce(), settings_.maxAtOnce)) {}

WebhookTarget::~WebhookTarget() = default;

void WebhookTarget::Submit(HandoffMessage message, HandoffDone done) {
    // Both closures need the same callback, and std::function wants copyable ones; the shared pair
    // gives them that. The pool calls just one of the two.
    auto shared = std::make_shared<std::pair<HandoffMessage, HandoffDone>>(std::move(message),
                                                                           std::move(done));
    pool_.Post([this, shared] { shared->second(Post(shared->first)); },
               [shared] {
                   shared->second({"421 4.3.2 the server is shutting down, try again later", {}});
               });
}

HandoffVerdict WebhookTarget::Post(const HandoffMessage& message) {
    std::string raw;
    if (!ReadAllFrom(message.OpenFile(), message.offset, &raw)) {
        return {"451 4.3.0 the message file cannot be read, try again later", {}};
    }
    const std::string body = WebhookBody(message, raw);
    raw.clear();
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    if (!curl) return {"451 4.3.0 the message could not be handed on, try again later", {}};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty value removes the header, so that libcurl does not hold back a large body waiting
    // for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    if (!settings_.secret.empty()) {
        const std::string signature =
            std::string(kWebhookSignatureHeader) + ": " + WebhookSignature(settings_.secret, body);
        // The list copies the text, so `signature` may end with this block.
        headers = curl_slist_append(headers, signature.c_str());
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would not work with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeoutMs));
    // Connecting gets 10 seconds at most, within the whole limit: 30000 gives 10000, 5000 stays
    // 5000.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(settings_.timeoutMs, 10000)));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `body` must live until the transfer is over. Setting it
    // also makes the request a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ovt-smtpd");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode result = curl_easy_perform(c);
    curl_slist_free_all(headers);
    long status = 0;
    // An answer that breaks off after its status line leaves 0 here, and so becomes 451 even if
    // that line said 200.
    if (result == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return WebhookVerdict(status, result == CURLE_OK     ? std::string()
                                  : errorText[0] != '\0' ? std::string(errorText)
                                                         : std::string(curl_easy_strerror(result)));
}

}  // namespace ovt::host
