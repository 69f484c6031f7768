#include "handoff/handoff.h"

namespace ovt::host {

int HandoffVerdict::code() const {
    if (reply.size() < 3) return 451;
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = reply[static_cast<size_t>(i)];
        if (c < '0' || c > '9') return 451;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string WithoutControls(std::string_view text, size_t maxBytes) {
    std::string out;
    for (char c : text) {
        if (out.size() >= maxBytes) break;
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) out += c;
    }
    return out;
}

}  // namespace ovt::host
