// Rows and parsed messages as JSON.
#include "capture/api/message_json.h"

#include <ctime>
#include <map>

namespace ovt::host::capture {
namespace {

nlohmann::json Stored(const std::string& text, const nlohmann::json& fallback) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

nlohmann::json PartsJson(const std::vector<MessagePart>& parts) {
    nlohmann::json list = nlohmann::json::array();
    for (const MessagePart& p : parts) {
        list.push_back({{"PartID", p.partId},
                        {"FileName", p.fileName},
                        {"ContentType", p.contentType},
                        {"ContentID", p.contentId},
                        {"Size", p.size}});
    }
    return list;
}

}  // namespace

std::string Rfc3339FromMicros(int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>((micros % 1000000) / 1000));
    return text;
}

nlohmann::json SummaryJson(const IndexRow& row) {
    return {{"ID", row.id},
            {"MessageID", row.messageId},
            {"Read", row.read},
            {"From", Stored(row.fromJson, nlohmann::json::object())},
            {"To", Stored(row.toJson, nlohmann::json::array())},
            {"Cc", Stored(row.ccJson, nlohmann::json::array())},
            {"Bcc", Stored(row.bccJson, nlohmann::json::array())},
            {"ReplyTo", Stored(row.replyToJson, nlohmann::json::array())},
            {"Subject", row.subject},
            {"Created", Rfc3339FromMicros(row.received)},
            {"Tags", nlohmann::json::array()},
            {"Size", row.size},
            {"Attachments", row.attachments},
            {"Snippet", row.snippet}};
}

nlohmann::json PageJson(const IndexPage& page, int64_t start) {
    nlohmann::json messages = nlohmann::json::array();
    for (const IndexRow& row : page.rows) messages.push_back(SummaryJson(row));
    return {{"total", page.total},
            {"unread", page.unread},
            {"count", page.rows.size()},
            {"messages_count", page.matched},
            {"messages_unread", page.unread},
            {"start", start},
            {"tags", nlohmann::json::array()},
            {"messages", messages}};
}

nlohmann::json MessageJson(const IndexRow& row, const ParsedMessage& parsed) {
    nlohmann::json j = SummaryJson(row);
    j.erase("Snippet");
    j.erase("Created");
    j.erase("Read");
    j["ReturnPath"] = row.sender;
    j["Date"] = Rfc3339FromMicros(parsed.date != 0 ? parsed.date * 1000000 : row.received);
    j["Text"] = parsed.text;
    j["HTML"] = parsed.html;
    j["Inline"] = PartsJson(parsed.inlineParts);
    j["Attachments"] = PartsJson(parsed.attachments);
    j["ListUnsubscribe"] = {
        {"Header", ""}, {"Links", nlohmann::json::array()}, {"Errors", ""}, {"HeaderPost", ""}};
    // What the SMTP exchange said, beyond the headers.
    j["Envelope"] = {{"From", row.sender},
                     {"To", Stored(row.recipientsJson, nlohmann::json::array())},
                     {"Username", row.authUser},
                     {"Received", Rfc3339FromMicros(row.received)}};
    return j;
}

nlohmann::json HeadersJson(const ParsedMessage& parsed) {
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& [name, value] : parsed.headers) byName[name].push_back(value);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [name, values] : byName) j[name] = values;
    return j;
}

}  // namespace ovt::host::capture
