/*
 * Converts between client bytes and host text through the shared text helpers, and passes finished
 * replies to the user's connection.
 */
#include "smtp/replies.h"

#include "objects/smtp_user.h"
#include "ovt/text.h"

namespace ovt::smtp {

namespace {
bool IsAscii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}
}  // namespace

std::string AsText(std::string_view clientBytes) {
    // ASCII is the same in both forms, so the two conversions are skipped.
    if (IsAscii(clientBytes)) return std::string(clientBytes);
    return WideToNarrow(NarrowToWide(clientBytes));
}

std::string Bytes(const std::u16string& text) {
    std::string out = WideToNarrow(text);
    // Cuts at the first NUL, so text after it cannot reach a reply.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string Bytes(BSTR text) { return BstrToNarrow(text); }

BSTR ToBstr(std::string_view clientBytes) { return NarrowToBstr(clientBytes); }

std::u16string ToText(std::string_view clientBytes) { return NarrowToWide(clientBytes); }

void Reply(objects::SmtpUser& user, std::string_view text) { user.connection().SendBytes(text); }

}  // namespace ovt::smtp
