#include "smtp/path_syntax.h"

#include <cstdint>
#include <cstring>

namespace ovt::smtp {

namespace {

bool IsAlpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Reads through text in place, one piece of the grammar at a time.
class Reader {
  public:
    Reader(std::string_view text, bool utf8) : text_(text), utf8_(utf8) {}

    bool AtEnd() const { return at_ >= text_.size(); }
    bool Take(char c) {
        if (AtEnd() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(text_[at_]); }

    // One UTF-8 sequence of two to four bytes, when UTF-8 may stand here.
    bool TakeUtf8() {
        if (!utf8_ || AtEnd()) return false;
        const unsigned char lead = Peek();
        size_t more = 0;
        uint32_t least = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            least = 0x10000;
        } else {
            return false;
        }
        if (at_ + more >= text_.size()) return false;
        uint32_t code = lead & (0x3F >> more);
        for (size_t i = 1; i <= more; ++i) {
            const auto c = static_cast<unsigned char>(text_[at_ + i]);
            if ((c & 0xC0) != 0x80) return false;
            code = (code << 6) | (c & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at_ += more + 1;
        return true;
    }

    // atext of RFC 5322: letters, digits and "!#$%&'*+-/=?^_`{|}~".
    bool TakeAtext() {
        const unsigned char c = Peek();
        if (IsAlpha(c) || IsDigit(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c))) {
            ++at_;
            return true;
        }
        return TakeUtf8();
    }

    // Dot-string = Atom *("." Atom)
    bool TakeDotString() {
        if (!TakeAtom()) return false;
        while (Take('.')) {
            if (!TakeAtom()) return false;
        }
        return true;
    }

    // Quoted-string = DQUOTE *( qtextSMTP / "\" %d32-126 ) DQUOTE
    bool TakeQuotedString() {
        if (!Take('"')) return false;
        for (;;) {
            if (AtEnd()) return false;
            const unsigned char c = Peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                ++at_;
                const unsigned char escaped = Peek();
                if (escaped < 32 || escaped > 126) return false;
                ++at_;
            } else if (c >= 32 && c <= 126) {
                ++at_;
            } else if (!TakeUtf8()) {
                return false;
            }
        }
    }

    // sub-domain = Let-dig [Ldh-str], Ldh-str ending in a Let-dig.
    bool TakeSubDomain() {
        bool any = false;
        bool lastIsHyphen = false;
        for (;;) {
            const unsigned char c = Peek();
            if (IsAlpha(c) || IsDigit(c)) {
                ++at_;
                lastIsHyphen = false;
            } else if (c == '-' && any) {
                ++at_;
                lastIsHyphen = true;
            } else if (c >= 0x80 && TakeUtf8()) {
                lastIsHyphen = false;
            } else {
                break;
            }
            any = true;
        }
        return any && !lastIsHyphen;
    }

    // Domain = sub-domain *("." sub-domain)
    bool TakeDomain() {
        if (!TakeSubDomain()) return false;
        while (Take('.')) {
            if (!TakeSubDomain()) return false;
        }
        return true;
    }

    // "[" 1*dcontent "]", dcontent = %d33-90 / %d94-126
    bool TakeAddressLiteral() {
        if (!Take('[')) return false;
        size_t n = 0;
        while (!AtEnd()) {
            const unsigned char c = Peek();
            if (c == ']') break;
            if (c < 33 || c > 126 || c == '[' || c == '\\') return false;
            ++at_;
            ++n;
        }
        return n > 0 && Take(']');
    }

    // A-d-l = At-domain *( "," At-domain ), At-domain = "@" Domain
    bool TakeSourceRoute() {
        do {
            if (!Take('@') || !TakeDomain()) return false;
        } while (Take(','));
        return true;
    }

    bool TakeMailbox() {
        const bool local = Peek() == '"' ? TakeQuotedString() : TakeDotString();
        if (!local || !Take('@')) return false;
        return Peek() == '[' ? TakeAddressLiteral() : TakeDomain();
    }

  private:
    bool TakeAtom() {
        if (!TakeAtext()) return false;
        while (TakeAtext()) {
        }
        return true;
    }

    std::string_view text_;
    bool utf8_;
    size_t at_ = 0;
};

bool SameLetters(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace

size_t PathLength(std::string_view text) {
    if (text.empty() || text.front() != '<') return 0;
    bool quoted = false;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return 0;
}

bool IsValidPath(std::string_view path, PathKind kind, bool utf8) {
    if (path.size() < 2 || path.front() != '<' || path.back() != '>') return false;
    const std::string_view inner = path.substr(1, path.size() - 2);
    if (inner.empty()) return kind == PathKind::Reverse;
    if (kind == PathKind::Forward && SameLetters(inner, "POSTMASTER")) return true;
    Reader reader(inner, utf8);
    if (reader.Peek() == '@' && (!reader.TakeSourceRoute() || !reader.Take(':'))) return false;
    return reader.TakeMailbox() && reader.AtEnd();
}

bool HasNonAscii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

}  // namespace ovt::smtp
