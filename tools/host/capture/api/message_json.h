// The JSON shapes of the API, as Mailpit's v1 API has them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/index/message_index.h"
#include "capture/mime/parsed_message.h"

namespace ovt::host::capture {

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string Rfc3339FromMicros(int64_t micros);

// MessageSummary: one row of a list.
nlohmann::json SummaryJson(const IndexRow& row);
// MessagesSummary: a page of a list or a search.
nlohmann::json PageJson(const IndexPage& page, int64_t start);
// Message: one message with its bodies and parts.
nlohmann::json MessageJson(const IndexRow& row, const ParsedMessage& parsed);
// {"Name": ["value", ...]} with the names in alphabetical order.
nlohmann::json HeadersJson(const ParsedMessage& parsed);

}  // namespace ovt::host::capture
