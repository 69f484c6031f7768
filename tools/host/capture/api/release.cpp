// Release through libcurl.
#include "capture/api/release.h"

#include <cstdio>

#include <curl/curl.h>

namespace ovt::host::capture {
namespace {

size_t ReadChunk(char* buffer, size_t size, size_t count, void* file) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

}  // namespace

bool ReleasableAddress(const std::string& address) {
    if (address.empty() || address.size() > 320) return false;
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
    for (unsigned char c : address) {
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
    }
    return true;
}

bool ReleaseMessage(const std::string& server, const std::string& path, int64_t headBytes,
                    const std::string& sender, const std::vector<std::string>& recipients,
                    std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr || std::fseek(file, static_cast<long>(headBytes), SEEK_SET) != 0) {
        if (file != nullptr) std::fclose(file);
        error = "the message file cannot be read";
        return false;
    }
    CURL* curl = curl_easy_init();
    curl_slist* to = nullptr;
    for (const std::string& r : recipients) to = curl_slist_append(to, ("<" + r + ">").c_str());
    const std::string from = "<" + sender + ">";
    char why[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, server.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, to);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    // STARTTLS when the server offers it, with the certificate checked.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(to);
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (rc != CURLE_OK) {
        error = std::string("release to ") + server +
                " failed: " + (why[0] != '\0' ? why : curl_easy_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace ovt::host::capture
