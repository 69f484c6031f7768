// Formatting and writing the event lines.
#include "logs/event_log.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace ovt::host {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The length of the UTF-8 sequence at the start of `text` and its code
// point; 0 when it is not a well-formed one.
size_t DecodeUtf8(std::string_view text, uint32_t* codePoint) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t lowest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, value = lead & 0x1f, lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, value = lead & 0x0f, lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    *codePoint = value;
    return length;
}

// Characters that a terminal or a log viewer acts on instead of showing
// (JavaScript readers of JSON end a line at U+2028 and U+2029), and the
// replacement character, which stands for a byte the log cannot show.
bool Hidden(uint32_t c) {
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfffd;
}

// A JSON line with U+2028 and U+2029 escaped, which JSON allows raw.
std::string DumpJson(const nlohmann::ordered_json& object) {
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (size_t at = text.find("\xe2\x80"); at != std::string::npos;
         at = text.find("\xe2\x80", at + 1)) {
        if (at + 2 < text.size() && (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) {
            text.replace(at, 3, text[at + 2] == '\xa8' ? "\\u2028" : "\\u2029");
        }
    }
    return text;
}

// A text line's value: as it is, or in quotes when a blank or a quote in it
// would make the line ambiguous.
void AppendTextValue(std::string& line, const std::string& value) {
    if (!value.empty() && value.find_first_of(" \t\"") == std::string::npos) {
        line += value;
        return;
    }
    line += '"';
    for (char c : value) {
        if (c == '"') line += '\\';
        line += c;
    }
    line += '"';
}

}  // namespace

std::string IsoTimeNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

std::string Printable(std::string_view text, size_t maxBytes) {
    const size_t cut = text.size() > maxBytes ? text.size() - maxBytes : 0;
    std::string_view rest = text.substr(0, text.size() - cut);
    std::string out;
    out.reserve(rest.size());
    char escaped[16];
    while (!rest.empty()) {
        const auto byte = static_cast<unsigned char>(rest.front());
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += rest.front();
            rest.remove_prefix(1);
            continue;
        }
        uint32_t codePoint = 0;
        const size_t length = byte >= 0x80 ? DecodeUtf8(rest, &codePoint) : 0;
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
            rest.remove_prefix(1);
        } else if (Hidden(codePoint)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
            out += escaped;
            rest.remove_prefix(length);
        } else {
            out.append(rest.data(), length);
            rest.remove_prefix(length);
        }
    }
    if (cut > 0) out += "...(" + std::to_string(cut) + " more bytes)";
    return out;
}

std::string LoggableCommand(std::string_view line) {
    std::string_view rest = line;
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t verbEnd = 0;
    while (verbEnd < rest.size() && !IsBlank(rest[verbEnd])) ++verbEnd;
    const std::string_view verb = rest.substr(0, verbEnd);
    const bool isAuth = verb.size() == 4 && (verb[0] | 0x20) == 'a' && (verb[1] | 0x20) == 'u' &&
                        (verb[2] | 0x20) == 't' && (verb[3] | 0x20) == 'h';
    if (!isAuth) return std::string(line);

    rest.remove_prefix(verbEnd);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t mechanismEnd = 0;
    while (mechanismEnd < rest.size() && !IsBlank(rest[mechanismEnd])) ++mechanismEnd;
    std::string out = "AUTH";
    if (mechanismEnd > 0) {
        out += ' ';
        out += rest.substr(0, mechanismEnd);
    }
    rest.remove_prefix(mechanismEnd);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty()) out += " ***";
    return out;
}

void EventLog::Event(const LogSubject* subject, std::string_view event, std::string_view details,
                     std::initializer_list<LogField> fields) {
    if (quiet_) return;
    const std::string session = subject != nullptr ? subject->session : "-";
    const std::string client =
        subject != nullptr && !subject->client.empty() ? subject->client : "-";
    if (format_ == LogFormat::Json) {
        nlohmann::ordered_json line;
        line["time"] = IsoTimeNow();
        line["session"] = session;
        line["client"] = client;
        if (subject != nullptr && !subject->port.empty()) {
            line["port"] = std::strtoll(subject->port.c_str(), nullptr, 10);
        }
        line["event"] = event;
        line["details"] = details;
        for (const LogField& field : fields) {
            if (field.omitted) continue;
            if (field.number) {
                line[std::string(field.key)] = std::strtoll(field.value.c_str(), nullptr, 10);
            } else if (field.json) {
                line[std::string(field.key)] =
                    nlohmann::ordered_json::parse(field.value, nullptr, false);
            } else {
                line[std::string(field.key)] = field.value;
            }
        }
        Write(DumpJson(line));
        return;
    }
    std::string line = IsoTimeNow() + " " + session + " " + client + " " + std::string(event);
    if (!details.empty()) {
        line += ' ';
        line += details;
    }
    for (const LogField& field : fields) {
        if (field.jsonOnly || field.omitted) continue;
        line += ' ';
        line += field.key;
        line += '=';
        AppendTextValue(line, field.value);
    }
    Write(std::move(line));
}

void EventLog::Note(std::string_view line) {
    if (format_ == LogFormat::Json) {
        nlohmann::ordered_json object;
        object["time"] = IsoTimeNow();
        object["note"] = line;
        Write(DumpJson(object));
        return;
    }
    Write(std::string(line));
}

void EventLog::Write(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace ovt::host
