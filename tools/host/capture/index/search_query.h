// The search language of GET /api/v1/search, as Mailpit's where they meet:
//   words and "quoted phrases"      anywhere (subject, addresses, text); a
//                                   word also finds longer words it begins
//   from:X  to:X  subject:X         in that field (to: covers To, Cc, Bcc and
//                                   the envelope's recipients)
//   is:read  is:unread  has:attachment
//   -TERM or !TERM                  messages without it
// Every word goes to SQLite as a quoted phrase, never as its query syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host::capture {

struct SearchFilter {
    // A WHERE clause over the messages table (empty: every message) and
    // the texts its ? parameters take, in order.
    std::string where;
    std::vector<std::string> parameters;
};

// nullopt with the reason in `error` for a query that cannot be read.
std::optional<SearchFilter> ParseSearch(std::string_view query, std::string& error);

}  // namespace ovt::host::capture
