/*
 * Turns the text of a registry script into a tree of ScriptKey nodes and touches no registry.
 * Characters are pulled on demand: Parser asks Lexer for tokens, and Lexer asks ExpandedText for
 * characters. Placeholders are replaced in that lowest layer, beneath the tokens, so a replacement
 * can supply quotes, braces or whole entries. One token of lookahead is enough for the grammar.
 * Errors are thrown as SyntaxError and become a result code in ParseScript, which also empties the
 * tree, so a caller gets the whole script or nothing.
 */
#include "shell/registry_script_parser.h"

#include <new>

#include "ovt/text.h"

namespace ovt::shell::registry_script {

namespace {

// Thrown by all three layers and caught in ParseScript, whose callers expect a ScriptResult and no
// exception.
struct SyntaxError {
    int line;
    std::string message;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The script's characters with placeholders replaced. Lines are counted in
// the script itself, not in the replacements.
class ExpandedText {
  public:
    // Keeps a view and a reference, not copies, so the script and the map must outlive this
    // object.
    ExpandedText(std::string_view source, const Replacements& replacements)
        : source_(source), replacements_(replacements) {}

    int line() const { return line_; }

    // The next character, or -1 at the end.
    int Peek() {
        // Expansion comes first, since pos_ may stand on the '%' of a placeholder. The casts below
        // keep bytes from 0x80 up positive, so that none is mistaken for the -1 of the end.
        Expand();
        if (inserted_ < insertion_.size()) return static_cast<unsigned char>(insertion_[inserted_]);
        if (pos_ < source_.size()) return static_cast<unsigned char>(source_[pos_]);
        return -1;
    }

    // Moves past the character that Peek showed. Call Peek first: without it, a placeholder at
    // pos_ would be stepped over as a plain '%'.
    void Advance() {
        if (inserted_ < insertion_.size()) {
            ++inserted_;
        } else if (pos_ < source_.size()) {
            if (source_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }

  private:
    // Loads the replacement at pos_ once the previous one is used up. It loops because a
    // replacement may be empty with another placeholder right behind it: with A mapped to nothing
    // and B to x, %A%%B% yields x.
    void Expand() {
        while (inserted_ >= insertion_.size() && pos_ < source_.size() && source_[pos_] == '%') {
            size_t close = source_.find('%', pos_ + 1);
            size_t length = close == std::string_view::npos ? 0 : close - pos_ - 1;
            std::string_view name = source_.substr(pos_ + 1, length);
            // A name may not cross a line, so a stray '%' is reported where it stands instead of
            // pairing with one further down.
            if (close == std::string_view::npos || length > kMaxPlaceholderName ||
                name.find('\n') != std::string_view::npos)
                throw SyntaxError{line_, "unterminated placeholder"};
            pos_ = close + 1;
            inserted_ = 0;
            if (name.empty()) {
                insertion_ = "%";
                continue;
            }
            auto found = replacements_.find(name);
            if (found == replacements_.end())
                throw SyntaxError{line_, "unknown placeholder %" + std::string(name) + "%"};
            insertion_ = found->second;
        }
    }

    std::string_view source_;
    const Replacements& replacements_;
    size_t pos_ = 0;
    int line_ = 1;
    std::string_view insertion_;
    size_t inserted_ = 0;
};

enum class TokenKind { End, Word, Quoted, Open, Close, Equals };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    int line = 0;

    bool IsWord(std::string_view word) const {
        return kind == TokenKind::Word && EqualsIgnoringCase(text, word);
    }
};

class Lexer {
  public:
    Lexer(std::string_view source, const Replacements& replacements)
        : text_(source, replacements) {}

    const Token& Peek() {
        if (!buffered_) {
            next_ = Read();
            buffered_ = true;
        }
        return next_;
    }

    Token Next() {
        Peek();
        buffered_ = false;
        return std::move(next_);
    }

  private:
    Token Read() {
        while (IsSpace(text_.Peek())) text_.Advance();
        Token token;
        token.line = text_.line();
        int c = text_.Peek();
        if (c < 0) return token;
        if (c == '=') {
            text_.Advance();
            token.kind = TokenKind::Equals;
            return token;
        }
        if (c == '\'') {
            text_.Advance();
            ReadQuoted(token);
            return token;
        }
        token.kind = TokenKind::Word;
        // An equals sign or a quote ends a word without white space, so a=s'b' reads as a, =, s
        // and the quoted b.
        while ((c = text_.Peek()) >= 0 && !IsSpace(c) && c != '=' && c != '\'') {
            if (c < 0x20 || c == 0x7F)
                throw SyntaxError{text_.line(), "unexpected control character"};
            Append(token, static_cast<char>(c));
            text_.Advance();
        }
        // Braces are ordinary word characters and open or close a block only as a whole word. That
        // lets a braced GUID be a key name, and it makes HKCR{ a single word that opens nothing.
        if (token.text == "{") token.kind = TokenKind::Open;
        if (token.text == "}") token.kind = TokenKind::Close;
        return token;
    }

    // Line breaks and control characters are kept here. A missing end is reported at the line of
    // the opening quote, because the text has by then run on to the end of the script.
    void ReadQuoted(Token& token) {
        token.kind = TokenKind::Quoted;
        while (true) {
            int c = text_.Peek();
            if (c < 0) throw SyntaxError{token.line, "unterminated quoted text"};
            text_.Advance();
            if (c == '\'') {
                if (text_.Peek() != '\'') return;
                text_.Advance();
            }
            Append(token, static_cast<char>(c));
        }
    }

    void Append(Token& token, char c) {
        // The limit counts bytes: 65536 are accepted and the next one fails.
        if (token.text.size() == kMaxTokenLength) throw SyntaxError{token.line, "text too long"};
        token.text += c;
    }

    ExpandedText text_;
    Token next_;
    bool buffered_ = false;
};

class Parser {
  public:
    Parser(std::string_view source, const Replacements& replacements)
        : lexer_(source, replacements) {}

    void ParseRoots(ScriptKey& root) {
        // The root stands for HKCR itself, which must survive unregistration. All blocks add their
        // entries to this one root, in script order.
        root.flag = KeyFlag::NoRemove;
        while (lexer_.Peek().kind != TokenKind::End) {
            Token name = lexer_.Next();
            if (!name.IsWord("HKCR") && !name.IsWord("HKEY_CLASSES_ROOT"))
                throw SyntaxError{name.line, "expected HKCR"};
            Expect(TokenKind::Open, "expected { after " + name.text);
            ParseBody(root, 1);
        }
    }

  private:
    void ParseBody(ScriptKey& key, int depth) {
        while (true) {
            Token token = lexer_.Next();
            if (token.kind == TokenKind::Close) return;
            if (token.kind == TokenKind::End) throw SyntaxError{token.line, "missing }"};
            // Only an unquoted val in first place is the keyword; 'val' in quotes, or val after a
            // flag, is a key name.
            if (token.IsWord("val")) {
                ScriptValue value;
                value.line = token.line;
                value.name = ReadName(lexer_.Next(), platform::registry::kMaxValueNameLength);
                Expect(TokenKind::Equals, "expected = after the value name");
                value.text = ReadValue();
                key.values.push_back(std::move(value));
                continue;
            }
            ScriptKey subkey;
            subkey.line = token.line;
            // The second turn of the loop exists to refuse a second flag, even a repeated one. A
            // key that is itself called Delete must be quoted, since FlagOf matches only unquoted
            // words.
            for (KeyFlag flag = FlagOf(token); flag != KeyFlag::None; flag = FlagOf(token)) {
                if (subkey.flag != KeyFlag::None)
                    throw SyntaxError{token.line, "more than one flag on a key"};
                subkey.flag = flag;
                token = lexer_.Next();
            }
            subkey.name = ReadName(token, platform::registry::kMaxKeyNameLength);
            if (lexer_.Peek().kind == TokenKind::Equals) {
                lexer_.Next();
                subkey.defaultValue = ReadValue();
            }
            if (lexer_.Peek().kind == TokenKind::Open) {
                Token open = lexer_.Next();
                // The HKCR block has depth 1, so 64 blocks may be open at once and the 65th fails.
                // This also bounds the recursion.
                if (depth >= kMaxNesting) throw SyntaxError{open.line, "keys nested too deeply"};
                ParseBody(subkey, depth + 1);
            }
            key.subkeys.push_back(std::move(subkey));
        }
    }

    static KeyFlag FlagOf(const Token& token) {
        if (token.IsWord("ForceRemove")) return KeyFlag::ForceRemove;
        if (token.IsWord("NoRemove")) return KeyFlag::NoRemove;
        if (token.IsWord("Delete")) return KeyFlag::Delete;
        return KeyFlag::None;
    }

    static std::u16string ReadName(const Token& token, size_t maxLength) {
        if (token.kind != TokenKind::Word && token.kind != TokenKind::Quoted)
            throw SyntaxError{token.line, "expected a name"};
        std::u16string name = ovt::NarrowToWide(token.text);
        if (name.empty()) throw SyntaxError{token.line, "empty name"};
        if (name.size() > maxLength) throw SyntaxError{token.line, "name too long"};
        // A backslash separates the keys of a registry path, so a name containing one would mean a
        // different key.
        if (name.find(u'\\') != std::u16string::npos)
            throw SyntaxError{token.line, "backslash in a name"};
        return name;
    }

    // `s 'text'`: the only kind of value the registry keeps.
    std::u16string ReadValue() {
        Token type = lexer_.Next();
        if (type.kind != TokenKind::Word) throw SyntaxError{type.line, "expected a value type"};
        if (!type.IsWord("s")) throw SyntaxError{type.line, "unsupported value type " + type.text};
        Token text = lexer_.Next();
        if (text.kind != TokenKind::Quoted)
            throw SyntaxError{text.line, "expected quoted text after s"};
        return ovt::NarrowToWide(text.text);
    }

    void Expect(TokenKind kind, const std::string& message) {
        Token token = lexer_.Next();
        if (token.kind != kind) throw SyntaxError{token.line, message};
    }

    Lexer lexer_;
};

}  // namespace

ScriptResult ParseScript(std::string_view script, const Replacements& replacements,
                         ScriptKey& root) {
    root = ScriptKey{};
    ScriptResult result;
    try {
        Parser(script, replacements).ParseRoots(root);
    } catch (const SyntaxError& error) {
        root = ScriptKey{};
        result.hr = kSyntaxError;
        result.line = error.line;
        result.message = "line " + std::to_string(error.line) + ": " + error.message;
    } catch (const std::bad_alloc&) {
        root = ScriptKey{};
        result.hr = E_OUTOFMEMORY;
        result.message = "out of memory";
    }
    return result;
}

}  // namespace ovt::shell::registry_script
