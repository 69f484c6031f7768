// From a search query to SQL over the index.
#include "capture/index/search_query.h"

#include <cctype>

namespace ovt::host::capture {
namespace {

// One piece of the query as SplitTerms hands it to ParseSearch: the minus or exclamation mark
// becomes the flag, a known key is lowercased, and the value has lost its quote marks but keeps
// its own case.
struct Term {
    bool negated = false;
    std::string key;  // empty for free text
    std::string value;
};

// Walks the query once from left to right and appends a Term per word. On false the error text is
// set and `terms` may already hold the words before the bad one, so the caller must drop them.
bool SplitTerms(std::string_view query, std::vector<Term>& terms, std::string& error) {
    size_t i = 0;
    while (i < query.size()) {
        while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
        // Only blanks were left, as after the last word of "abc ".
        if (i >= query.size()) break;
        Term term;
        if (query[i] == '-' || query[i] == '!') {
            term.negated = true;
            ++i;
        }
        std::string word;
        bool quoted = false;
        while (i < query.size() && query[i] != ' ' && query[i] != '\t') {
            if (query[i] == '"') {
                const size_t close = query.find('"', i + 1);
                if (close == std::string_view::npos) {
                    error = "the query has a \" without its closing \"";
                    return false;
                }
                // The quoted piece keeps its blanks and joins whatever touches it, so ab"c d"e is
                // the single word abc de.
                word.append(query.substr(i + 1, close - i - 1));
                i = close + 1;
                quoted = true;
                continue;
            }
            word += query[i++];
        }
        const size_t colon = quoted ? std::string::npos : word.find(':');
        // A colon in front (":x") gives no key, and an unknown key stays part of the text: foo:bar
        // is searched for as foo:bar. Only the first colon splits, so from:a:b has the value a:b.
        if (colon != std::string::npos && colon > 0) {
            std::string key = word.substr(0, colon);
            for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (key == "from" || key == "to" || key == "subject" || key == "is" || key == "has") {
                term.key = key;
                word = word.substr(colon + 1);
            }
        }
        // A key's value may be quoted after the colon: subject:"two words".
        if (!term.key.empty() && word.empty() && i < query.size() && query[i] == '"') {
            const size_t close = query.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "the query has a \" without its closing \"";
                return false;
            }
            word = query.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        if (!term.key.empty() && word.empty()) {
            error = term.key + ": needs a value";
            return false;
        }
        term.value = word;
        // A lone "-" or an empty pair of quotes comes here with nothing to search for and is
        // passed over without an error.
        if (term.value.empty() && term.key.empty()) continue;
        terms.push_back(std::move(term));
    }
    return true;
}

// One phrase of FTS5, quoted so that nothing in it is syntax; the last word
// also matches longer words.
std::string Phrase(const std::string& value) {
    // The value abc becomes "abc"*. A quote inside is doubled, which is how FTS5 writes one within
    // a string, so it cannot end the phrase early.
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"*";
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

// Turns is: and has: terms straight into conditions on columns, and gathers all other terms into
// at most two FTS5 expressions that are bound as parameters. No text of the query is put into the
// SQL itself.
std::optional<SearchFilter> ParseSearch(std::string_view query, std::string& error) {
    std::vector<Term> terms;
    if (!SplitTerms(query, terms, error)) return std::nullopt;
    // An empty WHERE means every message to the users of a SearchFilter, so a query without terms
    // must fail here and not turn into one.
    if (terms.empty()) {
        error = "the query is empty";
        return std::nullopt;
    }
    SearchFilter filter;
    std::string positive;  // one FTS5 expression for every term that must be there
    std::string negative;  // and one for those that must not
    const auto add = [&](std::string& where) {
        if (!filter.where.empty()) filter.where += " AND ";
        filter.where += where;
    };
    for (const Term& t : terms) {
        std::string clause;
        if (t.key == "is") {
            const std::string v = Lower(t.value);
            if (v != "read" && v != "unread") {
                error = "is:" + t.value + " is not known (is:read, is:unread)";
                return std::nullopt;
            }
            // The negation flips the wanted state: -is:read gives true != true, so false, and the
            // clause is read = 0.
            const bool read = (v == "read") != t.negated;
            clause = read ? "read = 1" : "read = 0";
            add(clause);
            continue;
        }
        if (t.key == "has") {
            const std::string v = Lower(t.value);
            if (v != "attachment" && v != "attachments") {
                error = "has:" + t.value + " is not known (has:attachment)";
                return std::nullopt;
            }
            clause = t.negated ? "attachments = 0" : "attachments > 0";
            add(clause);
            continue;
        }
        bool word = false;
        // Bytes from 0x80 up count as letters, so words in UTF-8 pass. The char is unsigned
        // because isalnum is undefined for negative values.
        for (unsigned char c : t.value) word = word || c >= 0x80 || std::isalnum(c);
        if (!word) {
            error = "\"" + t.value + "\" has no letters or digits to search for";
            return std::nullopt;
        }
        std::string expression;
        if (t.key == "from") {
            expression = "sender : " + Phrase(t.value);
        } else if (t.key == "to") {
            expression = "recipients : " + Phrase(t.value);
        } else if (t.key == "subject") {
            expression = "subject : " + Phrase(t.value);
        } else {
            expression = Phrase(t.value);
        }
        std::string& into = t.negated ? negative : positive;
        // For a from:b -c -d the positive side is "a"* AND sender : "b"* and the negative side is
        // "c"* OR "d"*, as a message with either of the last two must go.
        into += (into.empty() ? "" : t.negated ? " OR " : " AND ") + expression;
    }
    if (!positive.empty()) {
        std::string clause =
            "received IN (SELECT rowid FROM messages_text WHERE messages_text MATCH ?)";
        add(clause);
        filter.parameters.push_back(positive);
    }
    // FTS5's NOT needs a left side, so exclusions get a subquery of their own, and a query of
    // nothing but negated words works too. This parameter must be pushed after the positive one,
    // in the order of the ? marks.
    if (!negative.empty()) {
        std::string clause =
            "received NOT IN (SELECT rowid FROM messages_text WHERE messages_text MATCH ?)";
        add(clause);
        filter.parameters.push_back(negative);
    }
    return filter;
}

}  // namespace ovt::host::capture
