#include "smtp/host_reply.h"

#include <vector>

namespace ovt::smtp {

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    // A reply that ends with a line break has no empty last line.
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

std::string FormatHostReply(std::string_view text) {
    const std::string_view code = text.substr(0, 3);
    std::vector<std::string_view> lines = SplitLines(text);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The code and its separator, where the line has them, are replaced
        // by the code and the separator of the line's place.
        if (line.substr(0, 3) == code && (line.size() == 3 || line[3] == ' ' || line[3] == '-')) {
            line.remove_prefix(line.size() > 3 ? 4 : 3);
        }
        const bool last = i + 1 == lines.size();
        out.append(code);
        if (!line.empty() || !last) out += last ? ' ' : '-';
        out.append(line);
        out += "\r\n";
    }
    return out;
}

}  // namespace ovt::smtp
