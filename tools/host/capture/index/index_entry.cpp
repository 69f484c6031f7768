// Building index rows.
#include "capture/index/index_entry.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace ovt::host::capture {
namespace {

// The words kept for the search of one message's text.
constexpr size_t kMaxBodyText = 256 * 1024;

nlohmann::json Address(const MailAddress& a) {
    return {{"Name", a.name}, {"Address", a.address}};
}

std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AddWords(std::string& text, const std::vector<MailAddress>& addresses) {
    for (const MailAddress& a : addresses) text += a.name + " " + a.address + " ";
}

}  // namespace

std::string AddressJson(const std::optional<MailAddress>& address) {
    return Dump(address ? Address(*address) : Address({}));
}

std::string AddressListJson(const std::vector<MailAddress>& addresses) {
    nlohmann::json list = nlohmann::json::array();
    for (const MailAddress& a : addresses) list.push_back(Address(a));
    return Dump(list);
}

Envelope EnvelopeFromFile(const std::string& path) {
    Envelope envelope;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int64_t offset = 0;
    while (std::getline(in, line)) {
        const int64_t length = static_cast<int64_t>(line.size()) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("Return-Path: <") && line.ends_with(">") && offset == 0) {
            envelope.sender = line.substr(14, line.size() - 15);
        } else if (line.starts_with("Delivered-To: ") && offset > 0) {
            envelope.recipients.push_back(line.substr(14));
        } else {
            break;
        }
        offset += length;
    }
    envelope.headBytes = offset;
    return envelope;
}

NewMessage MakeEntry(const std::string& id, const std::string& relative, int64_t received,
                     int64_t size, const Envelope& envelope, const ParsedMessage& parsed) {
    NewMessage m;
    IndexRow& r = m.row;
    r.received = received;
    r.id = id;
    r.file = relative;
    r.headBytes = envelope.headBytes;
    r.size = size;
    r.sender = envelope.sender;
    r.recipientsJson = Dump(envelope.recipients);
    r.authUser = envelope.authUser;
    r.messageId = parsed.messageId;
    r.subject = parsed.subject;
    r.fromJson = AddressJson(parsed.from);
    r.toJson = AddressListJson(parsed.to);
    r.ccJson = AddressListJson(parsed.cc);
    r.bccJson = AddressListJson(parsed.bcc);
    r.replyToJson = AddressListJson(parsed.replyTo);
    r.date = parsed.date;
    r.snippet = parsed.snippet;
    r.attachments = static_cast<int64_t>(parsed.attachments.size());
    if (parsed.from) m.senderText = parsed.from->name + " " + parsed.from->address + " ";
    m.senderText += envelope.sender;
    AddWords(m.recipientsText, parsed.to);
    AddWords(m.recipientsText, parsed.cc);
    AddWords(m.recipientsText, parsed.bcc);
    for (const std::string& to : envelope.recipients) m.recipientsText += to + " ";
    m.bodyText = parsed.text.empty() ? HtmlToText(parsed.html) : parsed.text;
    if (m.bodyText.size() > kMaxBodyText) m.bodyText.resize(kMaxBodyText);
    return m;
}

}  // namespace ovt::host::capture
