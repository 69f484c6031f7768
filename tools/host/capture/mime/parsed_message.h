// A stored message read with GMime: what the index keeps and what the API
// shows of one message (addresses, subject, bodies, parts, headers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovt::host::capture {

struct MailAddress {
    std::string name;
    std::string address;
};

struct MessagePart {
    std::string partId;  // the part's place in the MIME tree: "1", "2.1", ...
    std::string fileName;
    std::string contentType;
    std::string contentId;  // without the angle brackets
    int64_t size = 0;       // decoded bytes
};

struct ParsedMessage {
    std::string messageId;
    std::string subject;
    std::optional<MailAddress> from;
    std::vector<MailAddress> to, cc, bcc, replyTo;
    int64_t date = 0;  // the Date header, seconds since the epoch; 0 when none
    std::string text;  // the plain-text body (UTF-8)
    std::string html;  // the HTML body (UTF-8)
    std::vector<MessagePart> attachments;
    std::vector<MessagePart> inlineParts;
    std::vector<std::pair<std::string, std::string>> headers;  // decoded, in file order
    std::string snippet;  // up to 250 characters of the text, spaces folded
};

// Makes GMime ready; once, before any thread parses.
void InitMime();

// Parses the file; nullopt when it cannot be opened or read as a message.
std::optional<ParsedMessage> ParseMessageFile(const std::string& path);

struct PartContent {
    std::string contentType;
    std::string fileName;
    std::string bytes;  // decoded
};

// The decoded content of one leaf part, by its id; nullopt when there is no such part.
std::optional<PartContent> ReadMessagePart(const std::string& path, const std::string& partId);

// Text for the search index and the snippet: the HTML's words without its markup.
std::string HtmlToText(const std::string& html);

}  // namespace ovt::host::capture
