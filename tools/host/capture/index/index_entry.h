// From a message file to its row in the index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/index/message_index.h"
#include "capture/mime/parsed_message.h"

namespace ovt::host::capture {

// What the SMTP side knew of a message; on a rebuild, what the file's
// envelope lines say.
struct Envelope {
    std::string sender;
    std::vector<std::string> recipients;
    std::string authUser;
    int64_t headBytes = 0;  // bytes of the envelope lines at the file's start
};

// Reads the program's Return-Path and Delivered-To lines at the start of a file.
Envelope EnvelopeFromFile(const std::string& path);

// The row of a parsed message; `received` in microseconds.
NewMessage MakeEntry(const std::string& id, const std::string& relative, int64_t received,
                     int64_t size, const Envelope& envelope, const ParsedMessage& parsed);

// Mailpit's address shapes: {"Name": ..., "Address": ...}.
std::string AddressJson(const std::optional<MailAddress>& address);
std::string AddressListJson(const std::vector<MailAddress>& addresses);

}  // namespace ovt::host::capture
