// Reading messages with GMime 3.
#include "capture/mime/parsed_message.h"

#include <fcntl.h>

#include <cstring>
#include <mutex>

#include <gmime/gmime.h>

namespace ovt::host::capture {
namespace {

// GMime's objects, released when they go.
template <typename T>
struct Owned {
    // Holds one reference, which the destructor gives up. Only objects whose reference belongs to
    // the caller may go in; what GMime merely lends must stay a plain pointer.
    T* p = nullptr;
    explicit Owned(T* value = nullptr) : p(value) {}
    ~Owned() {
        if (p != nullptr) g_object_unref(p);
    }
    // A copy would give up the same reference twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// GMime answers null for a header or name that is absent, and building a string from null is
// undefined. The characters are copied, so a caller that owns `s` still has to free it.
std::string Text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Flattens the list in its order: a group adds its members, at any depth, and its own name is
// dropped. A null list adds nothing.
void AddAddresses(InternetAddressList* list, std::vector<MailAddress>& out) {
    if (list == nullptr) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            out.push_back({Text(internet_address_get_name(a)),
                           Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))});
        }
    }
}

std::vector<MailAddress> Addresses(GMimeMessage* m, GMimeAddressType type) {
    std::vector<MailAddress> out;
    // The list belongs to the message and is not released here.
    AddAddresses(g_mime_message_get_addresses(m, type), out);
    return out;
}

// The message comes back with a reference that the caller must take over, which both callers do by
// wrapping it in Owned at once. A file that cannot be opened and one that gives no message both
// end as nullopt.
std::optional<GMimeMessage*> ParseFile(const std::string& path) {
    GError* error = nullptr;
    // O_CLOEXEC keeps the descriptor out of programs started while the file is open.
    Owned<GMimeStream> stream(g_mime_stream_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0, &error));
    if (error != nullptr) g_error_free(error);
    if (!stream) return std::nullopt;
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (message == nullptr) return std::nullopt;
    return message;
}

std::string DecodedBytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    Owned<GMimeStream> memory(g_mime_stream_mem_new());
    // Writing the content out undoes its transfer encoding, so a base64 part gives its real bytes.
    g_mime_data_wrapper_write_to_stream(content, memory.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    // The byte array belongs to the memory stream, so it is copied before `memory` goes.
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string ContentTypeOf(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // text/plain is what MIME assumes for a part that names no type.
    if (type == nullptr) return "text/plain";
    char* mime = g_mime_content_type_get_mime_type(type);
    std::string out = Text(mime);
    g_free(mime);
    return out;
}

// A part without a Content-Disposition is neither an attachment here nor inline in
// IsInlineDisposition, so both may be false for it. ParseMessageFile then decides by the
// Content-ID.
bool IsAttachment(GMimeObject* object) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
    return d != nullptr && g_mime_content_disposition_is_attachment(d);
}

bool IsInlineDisposition(GMimeObject* object) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
    return d != nullptr && !g_mime_content_disposition_is_attachment(d);
}

// Calls `visit(part, id)` for every leaf part, ids as the MIME tree's places.
template <typename F>
void ForEachLeaf(GMimeMessage* message, F visit) {
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body == nullptr) return;
    // A message that is one single part has no multipart to take a place in, so its part gets the
    // fixed id 1.
    if (!GMIME_IS_MULTIPART(body) && GMIME_IS_PART(body)) {
        visit(GMIME_PART(body), std::string("1"));
        return;
    }
    GMimePartIter* iter = g_mime_part_iter_new(body);
    if (g_mime_part_iter_is_valid(iter)) {
        do {
            GMimeObject* current = g_mime_part_iter_get_current(iter);
            // Multiparts and embedded messages are containers and not GMIME_PART, so they are not
            // visited themselves.
            if (GMIME_IS_PART(current)) {
                char* path = g_mime_part_iter_get_path(iter);
                visit(GMIME_PART(current), Text(path));
                g_free(path);
            }
        } while (g_mime_part_iter_next(iter));
    }
    g_mime_part_iter_free(iter);
}

std::string Snippet(const std::string& text) {
    std::string out;
    bool space = false;
    size_t characters = 0;
    for (size_t i = 0; i < text.size() && characters < 250; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ') {
            // A run of blanks and control characters is only remembered, and written as one space
            // when a visible byte follows. Blanks at the start or the end thus leave nothing: " a
            // \r\n b " gives "a b".
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            ++characters;
            space = false;
        }
        out += static_cast<char>(c);
        // Bytes of the form 10xxxxxx continue a character and are not counted, so a letter of two
        // bytes counts once.
        if ((c & 0xC0) != 0x80) ++characters;
    }
    // Never end inside a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
        size_t start = out.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
        const unsigned char lead = static_cast<unsigned char>(out[start]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (out.size() - start >= need) break;
        out.resize(start);
    }
    return out;
}

}  // namespace

// Must have run before the first message is read, as the reading functions here do not call it.
// Repeated calls and calls from several threads are fine, since call_once lets one through and
// holds the others until it is done.
void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Makes words for the search and the snippet, not a layout. Each tag becomes a space so that
// neighbours do not run together: <p>one</p><p>two</p> gives "one" and "two" and not "onetwo".
std::string HtmlToText(const std::string& html) {
    std::string out;
    out.reserve(html.size() / 2);
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            // The contents of style and script elements are no words.
            for (const char* skip : {"style", "script"}) {
                const size_t n = std::strlen(skip);
                if (html.size() - i > n + 1 && strncasecmp(html.c_str() + i + 1, skip, n) == 0) {
                    const std::string close = std::string("</") + skip;
                    const char* end = strcasestr(html.c_str() + i, close.c_str());
                    // Moves to the closing tag, which the code below then drops like any other
                    // tag. Without a closing tag the rest of the text is skipped.
                    i = end == nullptr ? html.size() : static_cast<size_t>(end - html.c_str());
                    break;
                }
            }
            const size_t end = html.find('>', i);
            // A < with no > after it takes the rest of the text with it.
            i = end == std::string::npos ? html.size() : end + 1;
            out += ' ';
            continue;
        }
        if (c == '&') {
            static const std::pair<const char*, const char*> kEntities[] = {
                {"&amp;", "&"},   {"&lt;", "<"},   {"&gt;", ">"},
                {"&quot;", "\""}, {"&nbsp;", " "}, {"&#39;", "'"}};
            bool done = false;
            for (const auto& [entity, text] : kEntities) {
                if (html.compare(i, std::strlen(entity), entity) == 0) {
                    out += text;
                    // Steps over the whole entity, so its result is not decoded again: &amp;lt;
                    // gives &lt; and not <. An entity that is not in the table falls through and
                    // is copied as it stands.
                    i += std::strlen(entity);
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Reads the headers first, then walks the leaf parts once and puts each into one of four places:
// the plain body, the HTML body, the inline parts or the attachments.
std::optional<ParsedMessage> ParseMessageFile(const std::string& path) {
    const std::optional<GMimeMessage*> parsed = ParseFile(path);
    if (!parsed) return std::nullopt;
    // Takes over the reference before anything else can throw.
    Owned<GMimeMessage> message(*parsed);
    GMimeMessage* m = message.get();
    ParsedMessage out;
    out.messageId = Text(g_mime_message_get_message_id(m));
    out.subject = Text(g_mime_message_get_subject(m));
    std::vector<MailAddress> from = Addresses(m, GMIME_ADDRESS_TYPE_FROM);
    // Only the first From address is kept, where the other fields keep their whole lists.
    if (!from.empty()) out.from = from.front();
    out.to = Addresses(m, GMIME_ADDRESS_TYPE_TO);
    out.cc = Addresses(m, GMIME_ADDRESS_TYPE_CC);
    out.bcc = Addresses(m, GMIME_ADDRESS_TYPE_BCC);
    out.replyTo = Addresses(m, GMIME_ADDRESS_TYPE_REPLY_TO);
    if (GDateTime* date = g_mime_message_get_date(m); date != nullptr) {
        out.date = g_date_time_to_unix(date);
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(m));
    const int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        std::string value = Text(g_mime_header_get_value(h));
        // Headers stay in the message's order, and a repeated name such as Received keeps an entry
        // for each.
        out.headers.emplace_back(Text(g_mime_header_get_name(h)), std::move(value));
    }
    // Flags and not a test for empty strings, so a first body without any text still counts as the
    // body and a later part does not take its place.
    bool haveText = false;
    bool haveHtml = false;
    ForEachLeaf(m, [&](GMimePart* part, const std::string& id) {
        GMimeObject* object = GMIME_OBJECT(part);
        const std::string type = ContentTypeOf(object);
        const bool attachment = IsAttachment(object);
        if (!attachment && GMIME_IS_TEXT_PART(part) &&
            (type == "text/plain" || type == "text/html")) {
            // A reference, so that setting it below marks the right kind. A second text/plain or
            // text/html part finds it set and goes on to be listed as a part.
            bool& have = type == "text/plain" ? haveText : haveHtml;
            if (!have) {
                char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
                (type == "text/plain" ? out.text : out.html) = Text(text);
                // The text is a copy made for the caller, so it is freed once it is in `out`.
                g_free(text);
                have = true;
                return;
            }
        }
        MessagePart p;
        p.partId = id;
        p.fileName = Text(g_mime_part_get_filename(part));
        p.contentType = type;
        p.contentId = Text(g_mime_object_get_content_id(object));
        // The size after decoding, not the encoded length in the file. The whole part is decoded
        // in memory to get it.
        p.size = static_cast<int64_t>(DecodedBytes(part).size());
        // An image with a Content-ID and no disposition is inline, as HTML can refer to it by that
        // id. A PDF with neither goes to the attachments, and an explicit attachment stays one
        // even with a Content-ID.
        const bool inlined = !attachment && (IsInlineDisposition(object) || !p.contentId.empty());
        (inlined ? out.inlineParts : out.attachments).push_back(std::move(p));
    });
    // The plain body is used whenever there is one; the HTML is turned to text only without it.
    out.snippet = Snippet(haveText ? out.text : HtmlToText(out.html));
    return out;
}

// Parses the file again and walks it with the same ForEachLeaf, so the ids that ParseMessageFile
// gave out find the same parts. The bodies can be read this way too. An unreadable file and an
// unknown id both give nullopt.
std::optional<PartContent> ReadMessagePart(const std::string& path, const std::string& partId) {
    const std::optional<GMimeMessage*> parsed = ParseFile(path);
    if (!parsed) return std::nullopt;
    Owned<GMimeMessage> message(*parsed);
    std::optional<PartContent> found;
    ForEachLeaf(message.get(), [&](GMimePart* part, const std::string& id) {
        // The walk cannot be stopped from here, so the leaves after the match are passed over
        // without decoding them.
        if (found || id != partId) return;
        found = PartContent{ContentTypeOf(GMIME_OBJECT(part)), Text(g_mime_part_get_filename(part)),
                            DecodedBytes(part)};
    });
    return found;
}

}  // namespace ovt::host::capture
