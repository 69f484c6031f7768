/*
 * Turns a key tree into line-based text and back. WriteKey walks the tree depth first and gives
 * each key below the root a line with its full path, followed by its default and named values.
 * ParseKeyTree checks the header and passes the other lines to ParseLine, which remembers the
 * latest key because value lines do not name theirs. AppendQuoted and ReadQuoted are a pair: an
 * escape added to one has to be added to the other.
 */
#include "platform/registry/registry_format.h"

#include <vector>

#include "ovt/text.h"

namespace ovt::platform::registry {

namespace {

constexpr std::string_view kHeader = "ovt-registry 1";

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendHexUnit(std::string& out, char16_t unit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

// Writes `text` as a quoted string. Runs of well-formed text go out as UTF-8;
// what UTF-8 cannot carry, or what would break the line, is escaped.
void AppendQuoted(std::string& out, std::u16string_view text) {
    out += '"';
    size_t runStart = 0;
    auto flush = [&](size_t end) {
        if (end > runStart) out += ovt::WideToNarrow(text.substr(runStart, end - runStart));
    };
    size_t i = 0;
    while (i < text.size()) {
        char16_t c = text[i];
        // A complete pair stays in the run as one character. Testing its halves singly would
        // escape both; a high surrogate followed by a plain letter does fall through and is
        // written as hex.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            i += 2;
            continue;
        }
        const char* escape = nullptr;
        switch (c) {
            case u'"':
                escape = "\\\"";
                break;
            case u'\\':
                escape = "\\\\";
                break;
            case u'\n':
                escape = "\\n";
                break;
            case u'\r':
                escape = "\\r";
                break;
            case u'\t':
                escape = "\\t";
                break;
            default:
                break;
        }
        // Newline, return and tab match this range too, but their short escape takes precedence
        // below.
        bool needsHex = c < 0x20 || c == 0x7F || IsHighSurrogate(c) || IsLowSurrogate(c);
        if (!escape && !needsHex) {
            ++i;
            continue;
        }
        flush(i);
        if (escape)
            out += escape;
        else
            AppendHexUnit(out, c);
        runStart = ++i;
    }
    flush(i);
    out += '"';
}

// `path` and `pathField` spell the same key in two ways: A\B for tree lookups and "A" "B", quoted
// and with a leading space, for the key line. Both are shared by the whole recursion and are
// restored after each child. The root has an empty path and gets no key line, so its values must
// come out before the first key.
void WriteKey(const KeyTree& tree, std::u16string& path, std::string& pathField, std::string& out) {
    std::vector<std::u16string> names;
    if (!path.empty()) {
        out += "key";
        out += pathField;
        out += '\n';
    }
    if (auto value = tree.GetDefault(path)) {
        out += path.empty() ? "default " : "  default ";
        AppendQuoted(out, *value);
        out += '\n';
    }
    tree.ValueNames(path, &names);
    for (const auto& name : names) {
        out += path.empty() ? "value " : "  value ";
        AppendQuoted(out, name);
        out += ' ';
        AppendQuoted(out, tree.GetValue(path, name).value_or(u""));
        out += '\n';
    }
    tree.SubKeys(path, &names);
    for (const auto& name : names) {
        // The two lengths are kept apart because escaping makes them grow differently: a quote in
        // a name takes one unit in `path` but two bytes in `pathField`.
        size_t pathLength = path.size();
        size_t fieldLength = pathField.size();
        if (!path.empty()) path += u'\\';
        path += name;
        pathField += ' ';
        AppendQuoted(pathField, name);
        WriteKey(tree, path, pathField, out);
        path.resize(pathLength);
        pathField.resize(fieldLength);
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one quoted string at `pos`, leaving `pos` after its closing quote.
bool ReadQuoted(std::string_view line, size_t& pos, std::u16string& out) {
    // On failure `out` may hold the part read so far, so callers must look at the result first.
    out.clear();
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    size_t runStart = pos;
    auto flush = [&](size_t end) {
        if (end > runStart) out += ovt::NarrowToWide(line.substr(runStart, end - runStart));
    };
    while (pos < line.size()) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be refused as
        // control characters without this cast. Scanning bytewise works because no byte of a
        // multi-byte sequence equals a quote or a backslash.
        unsigned char c = static_cast<unsigned char>(line[pos]);
        if (c == '"') {
            flush(pos);
            ++pos;
            return true;
        }
        if (c < 0x20 || c == 0x7F) return false;
        if (c != '\\') {
            ++pos;
            continue;
        }
        flush(pos);
        if (pos + 1 >= line.size()) return false;
        char kind = line[pos + 1];
        pos += 2;
        switch (kind) {
            case '"':
                out += u'"';
                break;
            case '\\':
                out += u'\\';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'u': {
                if (pos + 4 > line.size()) return false;
                unsigned unit = 0;
                for (int k = 0; k < 4; ++k) {
                    int digit = HexDigit(line[pos + k]);
                    if (digit < 0) return false;
                    unit = unit * 16 + static_cast<unsigned>(digit);
                }
                // Surrogates are taken as they come, which brings back the unpaired ones
                // AppendQuoted escaped.
                out += static_cast<char16_t>(unit);
                pos += 4;
                break;
            }
            default:
                return false;
        }
        runStart = pos;
    }
    return false;  // no closing quote
}

// Reads the quoted fields after a record's word, each preceded by one space.
bool ReadFields(std::string_view line, size_t pos, std::vector<std::u16string>& fields) {
    fields.clear();
    while (pos < line.size()) {
        if (line[pos] != ' ') return false;
        // A trailing space fails, since ReadQuoted then finds no opening quote; so does a doubled
        // space.
        ++pos;
        fields.emplace_back();
        if (!ReadQuoted(line, pos, fields.back())) return false;
    }
    return true;
}

bool ParseLine(std::string_view line, KeyTree& tree, std::u16string& currentKey) {
    size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) return true;
    size_t wordEnd = line.find(' ', pos);
    // A word with nothing after it is malformed, as each record needs at least one field.
    if (wordEnd == std::string_view::npos) return false;
    std::string_view word = line.substr(pos, wordEnd - pos);
    std::vector<std::u16string> fields;
    // Starts at the space after the word, which ReadFields expects before the first field.
    if (!ReadFields(line, wordEnd, fields)) return false;

    if (word == "key") {
        if (fields.empty() || fields.size() > kMaxKeyDepth) return false;
        std::u16string path;
        for (const auto& name : fields) {
            // A backslash inside a name would turn into a separator once joined, making one field
            // two levels deep.
            if (name.empty() || name.size() > kMaxKeyNameLength ||
                name.find(u'\\') != std::u16string::npos)
                return false;
            if (!path.empty()) path += u'\\';
            path += name;
        }
        if (FAILED(tree.CreateKey(path))) return false;
        // Changed only after the key was created; until the first key line it is empty, which
        // addresses the root.
        currentKey = std::move(path);
        return true;
    }
    if (word == "default") {
        return fields.size() == 1 && SUCCEEDED(tree.SetDefault(currentKey, fields[0]));
    }
    if (word == "value") {
        // An empty value name is refused; the unnamed value has its own record, "default".
        return fields.size() == 2 && !fields[0].empty() &&
               SUCCEEDED(tree.SetValue(currentKey, fields[0], fields[1]));
    }
    return false;
}

}  // namespace

std::string FormatKeyTree(const KeyTree& tree) {
    std::string out(kHeader);
    out += '\n';
    std::u16string path;
    std::string pathField;
    WriteKey(tree, path, pathField, out);
    return out;
}

// The tree is cleared at the start and again on a bad line, so a failed parse never leaves a
// partial tree. `errorLine` counts from 1 and is 0 on success.
HRESULT ParseKeyTree(std::string_view text, KeyTree& tree, int* errorLine) {
    tree.Clear();
    if (errorLine) *errorLine = 0;
    // Empty text is an empty tree, which is how a missing registry file loads; other text must
    // begin with the header.
    if (text.empty()) return S_OK;
    std::u16string currentKey;
    int lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        ++lineNumber;
        // The header must match exactly, so even a carriage return at its end is an error.
        bool ok = lineNumber == 1 ? line == kHeader : ParseLine(line, tree, currentKey);
        if (!ok) {
            tree.Clear();
            if (errorLine) *errorLine = lineNumber;
            return REGDB_E_INVALIDVALUE;
        }
        // After a final newline this equals the text size and ends the loop without an extra empty
        // line.
        start = end + 1;
    }
    return S_OK;
}

}  // namespace ovt::platform::registry
