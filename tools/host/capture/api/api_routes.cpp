// The handlers of the HTTP routes. Every message is found through the
// index by an id that is checked first; the file a route reads is the one
// the index names, never a path from the request.
#include "capture/api/api_routes.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "capture/api/message_json.h"
#include "capture/api/release.h"
#include "capture/fail/fail_rules.h"
#include "capture/http/event_hub.h"
#include "capture/index/indexer.h"
#include "capture/index/message_files.h"
#include "capture/index/message_index.h"
#include "capture/metrics/smtp_metrics.h"
#include "capture/page/page_assets.h"
#include "ovt/version.h"

namespace ovt::host::capture {
namespace {

using httplib::Request;
using httplib::Response;

// Answers the HTTP requests for captured messages, the web page, live events, chaos settings and
// metrics. RegisterRoutes binds URL patterns to one shared Routes object, whose handlers work on
// the caller's ApiContext. A message route looks up the row with Message, resolves or parses its
// file, and builds the answer from both. Message, Parsed, Paging and ParseBody have already
// written the error answer when they report failure, so the handler just returns. Changes of the
// read flag are published to the event hub, and Events streams from that hub to the browsers.
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 5000;
// An open stream keeps one of the server's threads busy for as long as it lasts, so their number
// is bounded to leave threads for the other requests.
constexpr int kMaxStreams = 16;

// What a page of ours may do: its own scripts and styles, nothing else.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// What a message's own bytes may do when opened: nothing at all.
constexpr const char* kContentPolicy = "sandbox; default-src 'none'";

// Mail may carry bytes that are not UTF-8; the replace handler puts a substitute character there,
// where the default one would throw. The indent of -1 keeps the text on one line, which Events
// relies on when it writes it after "data: ".
std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SendJson(Response& res, const nlohmann::json& j) {
    res.set_content(Dump(j), "application/json");
}

// Returns void, so that a handler can send the error and leave in one statement.
void SendError(Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void SendOk(Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
}

// An optional whole number from the query string; false when it is there
// and is not one.
bool IntParam(const Request& req, const char* name, int64_t low, int64_t* out) {
    // A missing parameter leaves *out as it is, so the caller sets its default first.
    if (!req.has_param(name)) return true;
    const std::string text = req.get_param_value(name);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be reached: "12x"
    // stops at the x and is refused. A number too large for int64_t is reported in ec, and a
    // leading blank or plus sign is refused as well.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low) {
        return false;
    }
    *out = value;
    return true;
}

bool Paging(const Request& req, Response& res, int64_t* start, int64_t* limit) {
    *start = 0;
    *limit = kDefaultLimit;
    if (!IntParam(req, "start", 0, start) || !IntParam(req, "limit", 0, limit)) {
        SendError(res, 400, "start and limit must be whole numbers from 0");
        return false;
    }
    // A limit of 0 asks for the default, and one that is too large is lowered without an error: 0
    // becomes 50 and 9000 becomes 5000.
    if (*limit == 0) *limit = kDefaultLimit;
    if (*limit > kMaxLimit) *limit = kMaxLimit;
    return true;
}

// The body's "IDs" array: every id checked; empty for none given.
bool IdsFromBody(const nlohmann::json& body, std::vector<std::string>* ids, std::string* error) {
    // A missing or null array, or a body that is not an object, counts as no ids given and not as
    // an error.
    if (!body.is_object() || !body.contains("IDs") || body["IDs"].is_null()) return true;
    if (!body["IDs"].is_array()) {
        *error = "IDs must be an array of message ids";
        return false;
    }
    for (const nlohmann::json& id : body["IDs"]) {
        // The type is tested first because get would throw on a number or an object. Ids before
        // the bad one are already in *ids, so the caller must not use the list after false.
        if (!id.is_string() || !MessageFiles::PlausibleId(id.get<std::string>())) {
            *error = "IDs must be an array of message ids";
            return false;
        }
        ids->push_back(id.get<std::string>());
    }
    return true;
}

// The JSON body; an empty body is an empty object.
bool ParseBody(const Request& req, Response& res, nlohmann::json* body) {
    if (req.body.empty()) {
        *body = nlohmann::json::object();
        return true;
    }
    *body = nlohmann::json::parse(req.body, nullptr, false);
    // Parsing runs with exceptions off, so broken text comes back as a discarded value.
    if (body->is_discarded()) {
        SendError(res, 400, "the body is not JSON");
        return false;
    }
    return true;
}

// A content type as a header may carry it, or a safe stand-in.
std::string SafeContentType(const std::string& type) {
    // The type comes from the message and goes into a response header, so a line break or a
    // semicolon must not get through. "image/png" is kept, while "text/html; charset=x" falls back
    // to application/octet-stream because of the semicolon.
    for (char c : type) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' ||
                        c == '+' || c == '.';
        if (!ok) return "application/octet-stream";
    }
    return type.find('/') == std::string::npos ? "application/octet-stream" : type;
}

// A file name for Content-Disposition, percent-encoded (RFC 5987).
std::string DispositionName(const std::string& name) {
    std::string out;
    // Works on bytes, so a UTF-8 letter becomes one escape for each of its bytes; "a b.txt"
    // becomes "a%20b.txt". The unsigned type keeps bytes from 0x80 up valid for isalnum and two
    // digits long in hex.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out.empty() ? "part" : out;
}

// The index `from` must not lie beyond the text's end. A caller that goes on at the last match + 1
// keeps to that, since the match itself was longer than one character.
size_t FindNoCase(const std::string& text, std::string_view word, size_t from) {
    const auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                word.begin(), word.end(), [](char a, char b) {
                                    return std::tolower(static_cast<unsigned char>(a)) ==
                                           std::tolower(static_cast<unsigned char>(b));
                                });
    return at == text.end() ? std::string::npos : static_cast<size_t>(at - text.begin());
}

// The origin a request was sent to, reduced to what may stand in a header.
std::string RequestOrigin(const Request& req) {
    std::string host;
    // The Host header is the client's text and ends up in the Content-Security-Policy of ViewHtml,
    // where a semicolon would begin a new directive and a blank a new source. "localhost:8025"
    // passes unchanged.
    for (char c : req.get_header_value("Host")) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' ||
            c == '[' || c == ']') {
            host += c;
        }
    }
    return "http://" + host;
}

// Keeps no state of its own, only the reference, so one object can serve requests on several
// threads at once. What is shared between them lives behind the ApiContext, which must outlive
// this object.
class Routes {
  public:
    explicit Routes(ApiContext& c) : c_(c) {}

    // The message a route names, or an answer (400 for an id that cannot be
    // one, 404 for one that is not there).
    std::optional<IndexRow> Message(const Request& req, Response& res) {
        const std::string id = req.matches[1];
        // The word "latest" skips the id check and goes to the index as it is. Handlers should
        // therefore go on with the row's id and not with the text from the URL.
        if (id != "latest" && !MessageFiles::PlausibleId(id)) {
            SendError(res, 400, "invalid message id");
            return std::nullopt;
        }
        std::optional<IndexRow> row = c_.index.Find(id);
        if (!row) SendError(res, 404, "message not found");
        return row;
    }

    // The file of a found message and its parsed form; 404 when the file is gone.
    std::optional<ParsedMessage> Parsed(const IndexRow& row, Response& res, std::string* path) {
        *path = c_.files.Resolve(row.file);
        std::optional<ParsedMessage> parsed;
        // An empty path means that the file could not be resolved. It ends in the same 404 as a
        // file that cannot be parsed.
        if (!path->empty()) parsed = ParseMessageFile(*path);
        if (!parsed) SendError(res, 404, "the message's file is gone");
        return parsed;
    }

    void Asset(const char* name, Response& res) {
        const PageAsset* asset = FindPageAsset(name);
        if (asset == nullptr) return SendError(res, 404, "not found");
        res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->contentType));
        res.set_header("Content-Security-Policy", kPagePolicy);
        // The browser may keep a copy but must ask before it uses it again, so a page does not go
        // on with scripts of an earlier program.
        res.set_header("Cache-Control", "no-cache");
    }

    void List(const Request& req, Response& res) {
        int64_t start = 0;
        int64_t limit = 0;
        if (!Paging(req, res, &start, &limit)) return;
        SendJson(res, PageJson(c_.index.List(start, limit), start));
    }

    void Search(const Request& req, Response& res) {
        int64_t start = 0;
        int64_t limit = 0;
        if (!Paging(req, res, &start, &limit)) return;
        std::string error;
        const std::optional<SearchFilter> filter = ParseSearch(req.get_param_value("query"), error);
        // ParseSearch fills error when it gives no filter, and that text becomes the body of the
        // 400.
        if (!filter) return SendError(res, 400, error);
        SendJson(res, PageJson(c_.index.Search(*filter, start, limit), start));
    }

    void DeleteSearch(const Request& req, Response& res) {
        std::string error;
        // A missing query reads as an empty text here, so it is up to ParseSearch whether such a
        // request gets as far as deleting.
        const std::optional<SearchFilter> filter = ParseSearch(req.get_param_value("query"), error);
        if (!filter) return SendError(res, 400, error);
        // The inner call runs first: the rows leave the index, and the files it returns for them
        // are then handed to the indexer for removal.
        c_.indexer.RemoveFiles(c_.index.DeleteMatching(*filter));
        SendOk(res);
    }

    void SetRead(const Request& req, Response& res) {
        nlohmann::json body;
        if (!ParseBody(req, res, &body)) return;
        std::vector<std::string> ids;
        std::string error;
        if (!IdsFromBody(body, &ids, &error)) return SendError(res, 400, error);
        // Read may be left out of an object and then means false, so a body with nothing but IDs
        // marks those messages unread.
        if (body.contains("Read") && !body["Read"].is_boolean()) {
            return SendError(res, 400, "Read must be true or false");
        }
        const bool read = body.value("Read", false);
        std::vector<std::string> changed;
        // Needs the ids parsed above. A Search next to an empty IDs array is accepted; next to one
        // or more ids, or when it is not a string, it is refused, so that a request has a single
        // way of naming its messages.
        if (body.contains("Search") && !(body["Search"].is_string() && ids.empty())) {
            return SendError(res, 400, "Search is a query, given without IDs");
        }
        if (body.contains("Search")) {
            const std::optional<SearchFilter> filter =
                ParseSearch(body["Search"].get<std::string>(), error);
            if (!filter) return SendError(res, 400, error);
            changed = c_.index.SetReadMatching(*filter, read);
        } else {
            changed = c_.index.SetRead(ids, read);
        }
        // The index reports which ids it changed; when there are none, the open pages have nothing
        // to update and no event is sent.
        if (!changed.empty()) {
            c_.events.Publish("update", Dump(nlohmann::json{{"IDs", changed}, {"Read", read}}));
        }
        SendOk(res);
    }

    void Delete(const Request& req, Response& res) {
        nlohmann::json body;
        if (!ParseBody(req, res, &body)) return;
        std::vector<std::string> ids;
        std::string error;
        if (!IdsFromBody(body, &ids, &error)) return SendError(res, 400, error);
        // As in DeleteSearch, the index gives up the rows before the indexer gets their files.
        c_.indexer.RemoveFiles(c_.index.Delete(ids));
        SendOk(res);
    }

    void Get(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        std::string path;
        const std::optional<ParsedMessage> parsed = Parsed(*row, res, &path);
        // Leaving here keeps a message unread when its file is gone, since nobody got to see it.
        if (!parsed) return;
        // Opening a message marks it read, as Mailpit does.
        if (!row->read && !c_.index.SetRead({row->id}, true).empty()) {
            c_.events.Publish("update", Dump(nlohmann::json{{"IDs", {row->id}}, {"Read", true}}));
        }
        // The row was fetched before the change above, so its read flag still tells how the
        // message stood before this request.
        SendJson(res, MessageJson(*row, *parsed));
    }

    void Headers(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        std::string path;
        const std::optional<ParsedMessage> parsed = Parsed(*row, res, &path);
        if (parsed) SendJson(res, HeadersJson(*parsed));
    }

    void Raw(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        const std::string path = c_.files.Resolve(row->file);
        std::ifstream in(path, std::ios::binary);
        // One answer for a file that could not be resolved and for one that could not be opened.
        if (path.empty() || !in) return SendError(res, 404, "the message's file is gone");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        res.set_content(bytes.str(), "text/plain; charset=utf-8");
        // Together with the plain text type, this keeps the message's HTML from running as a page
        // of this origin when the address is opened in a browser.
        res.set_header("Content-Security-Policy", kContentPolicy);
        // The parameter's presence is enough, whatever its value. The file is named after the
        // row's id, as the URL may hold "latest" instead.
        if (req.has_param("dl")) {
            res.set_header("Content-Disposition", "attachment; filename=\"" + row->id + ".eml\"");
        }
    }

    void Part(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        // The route's pattern lets only digits in groups parted by dots get here, such as 1 or
        // 1.2.
        const std::string partId = req.matches[2];
        const std::string path = c_.files.Resolve(row->file);
        std::optional<PartContent> part;
        if (!path.empty()) part = ReadMessagePart(path, partId);
        if (!part) return SendError(res, 404, "part not found");
        const std::string type = SafeContentType(part->contentType);
        res.set_content(part->bytes, type);
        res.set_header("Content-Security-Policy", kContentPolicy);
        // Tests the cleaned type and not the message's own, so an image type with parameters has
        // become application/octet-stream and is offered as a download. Other types than images
        // are never shown inline.
        const bool show = type.starts_with("image/") && !req.has_param("download");
        res.set_header("Content-Disposition", std::string(show ? "inline" : "attachment") +
                                                  "; filename*=UTF-8''" +
                                                  DispositionName(part->fileName));
    }

    void ViewHtml(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        std::string path;
        const std::optional<ParsedMessage> parsed = Parsed(*row, res, &path);
        if (!parsed) return;
        if (parsed->html.empty()) return SendError(res, 404, "the message has no HTML");
        std::string html = parsed->html;
        // Inline images by Content-ID become the part's URL.
        const std::string partBase = "/api/v1/message/" + row->id + "/part/";
        for (const MessagePart& p : parsed->inlineParts) {
            // Without an id the search text would be a bare "cid:" and match the references to all
            // the other parts.
            if (p.contentId.empty()) continue;
            const std::string from = "cid:" + p.contentId;
            for (size_t at = html.find(from); at != std::string::npos;
                 at = html.find(from, at + 1)) {
                html.replace(at, from.size(), partBase + p.partId);
            }
        }
        // A <meta http-equiv="refresh"> would take the frame to a remote page
        // without being asked: such meta elements lose their meaning.
        for (size_t at = FindNoCase(html, "http-equiv", 0); at != std::string::npos;
             at = FindNoCase(html, "http-equiv", at + 1)) {
            // Both words have ten characters, so the text keeps its length and the loop can go on
            // at the next position.
            html.replace(at, 10, "data-equiv");
        }
        if (req.has_param("embed")) {
            // Links open in a new tab, outside the sandbox, and say nothing of where they were.
            std::string base =
                "<base target=\"_blank\"><meta name=\"referrer\" content=\"no-referrer\">";
            // The insertion goes after a leading doctype, because text before it would put the
            // browser into quirks mode. If the doctype has no closing bracket, find gives npos,
            // and npos + 1 wraps to 0, the start of the text.
            size_t at = 0;
            if (html.size() > 9 && strncasecmp(html.c_str(), "<!doctype", 9) == 0) {
                at = html.find('>') + 1;
            }
            html.insert(at, base);
        }
        const bool remote = req.get_param_value("remote") == "1";
        // The part URLs written above must be allowed here or the inline images stay blank. The
        // source ends in a slash, which in a policy covers the paths below it, so the parts of
        // this message match and those of another do not. Remote images are added only for
        // remote=1, as loading them can tell the sender that the mail was opened.
        std::string images = RequestOrigin(req) + partBase + " data:";
        if (remote) images += " http: https:";
        res.set_content(html, "text/html; charset=utf-8");
        // The sandbox has no allow-scripts and default-src is 'none', so scripts in the mail do
        // not run. With frame-ancestors 'self' the program's own page can still show this answer
        // in a frame, which kPagePolicy allows through its frame-src.
        res.set_header("Content-Security-Policy",
                       "sandbox allow-popups allow-popups-to-escape-sandbox; default-src 'none'; "
                       "img-src " +
                           images +
                           "; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; "
                           "form-action 'none'; frame-ancestors 'self'");
        res.set_header("Referrer-Policy", "no-referrer");
    }

    void ViewText(const Request& req, Response& res) {
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        std::string path;
        const std::optional<ParsedMessage> parsed = Parsed(*row, res, &path);
        if (!parsed) return;
        res.set_content(parsed->text, "text/plain; charset=utf-8");
        res.set_header("Content-Security-Policy", kContentPolicy);
    }

    void Release(const Request& req, Response& res) {
        // The same test as in WebUi, which tells the page whether release is on. It comes first,
        // so nothing is looked up while release is off.
        if (c_.releaseTo.empty()) {
            return SendError(res, 400, "release is off: start the program with --release-to");
        }
        const std::optional<IndexRow> row = Message(req, res);
        if (!row) return;
        nlohmann::json body;
        if (!ParseBody(req, res, &body)) return;
        std::vector<std::string> to;
        if (body.is_object() && body.contains("To") && body["To"].is_array()) {
            for (const nlohmann::json& a : body["To"]) {
                // The list is checked to its end before anything is sent, so one bad address
                // refuses the whole request and no part of the recipients has got the mail.
                if (!a.is_string() || !ReleasableAddress(a.get<std::string>())) {
                    return SendError(res, 400, "To must be an array of addresses");
                }
                to.push_back(a.get<std::string>());
            }
        }
        // Also reached when To is missing or not an array, since the list is then still empty.
        if (to.empty()) return SendError(res, 400, "To must name at least one address");
        const std::string path = c_.files.Resolve(row->file);
        if (path.empty()) return SendError(res, 404, "the message's file is gone");
        std::string error;
        // The request chooses the recipients only; the server is the one set at start. A failure
        // is answered with 502, as it arose in passing the mail on and not in the request.
        if (!ReleaseMessage(c_.releaseTo, path, row->headBytes, row->sender, to, error)) {
            return SendError(res, 502, error);
        }
        SendOk(res);
    }

    void Events(const Request&, Response& res) {
        // Takes one of the 16 places. The last lambda below gives it back when the stream ends, so
        // a return added between the two would have to call CloseStream itself.
        if (!c_.events.TryOpenStream(kMaxStreams)) {
            return SendError(res, 503, "too many open event streams");
        }
        // Starts at the newest event, so the client gets what happens from now on and no backlog.
        auto after = std::make_shared<uint64_t>(c_.events.Last());
        res.set_header("Cache-Control", "no-cache");
        // Asks nginx, if it stands in front, to pass each piece on at once and not collect them.
        res.set_header("X-Accel-Buffering", "no");
        // The provider is called again and again after this handler has returned, so it captures
        // nothing of the handler's locals by reference. It does use `this`, which the route
        // lambdas keep alive.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, after, first = true](size_t, httplib::DataSink& sink) mutable {
                // The first call writes without waiting, so the client sees at once that the
                // stream is open. The retry field asks it to wait 2000 ms before it connects again
                // after a break.
                if (first) {
                    first = false;
                    const std::string hello = "retry: 2000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                const std::vector<LiveEvent> events =
                    c_.events.WaitAfter(*after, std::chrono::seconds(15));
                // Closing the hub ends the stream here, which frees the server's thread for a
                // shutdown.
                if (c_.events.closed()) {
                    sink.done();
                    return true;
                }
                std::string out;
                for (const LiveEvent& e : events) {
                    // The blank line ends an event, so the data must not hold a line break of its
                    // own; Dump sees to that for the events published in these handlers.
                    out += "event: " + e.type + "\ndata: " + e.data + "\n\n";
                }
                // After 15 quiet seconds a line starting with a colon is sent, which event stream
                // clients skip as a comment. The write also shows whether the client is still
                // there: its false result ends the stream.
                if (out.empty()) out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [this](bool) { c_.events.CloseStream(); });
    }

    void Chaos(const Request& req, Response& res) {
        // GET and PUT share this handler: PUT applies the body first, then both answer with the
        // settings now in force. Reading them works with chaos off as well; only changing them is
        // refused.
        if (req.method == "PUT") {
            if (!c_.chaos) {
                return SendError(res, 400,
                                 "chaos is off: start the program with --chaos or --capture");
            }
            nlohmann::json body;
            if (!ParseBody(req, res, &body)) return;
            std::string error;
            if (!c_.fail.ApplyChaosJson(body, error)) return SendError(res, 400, error);
        }
        SendJson(res, c_.fail.ChaosJson());
    }

    void Info(Response& res) {
        int64_t total = 0;
        int64_t unread = 0;
        c_.index.Counts(&total, &unread);
        // Linux gives ru_maxrss in units of 1024 bytes, hence the factor below. It is the peak of
        // the process, so the Memory value does not fall when memory is given back.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // Measured with the steady clock, so setting the system time does not change it; the cast
        // below cuts it to whole seconds.
        const double uptime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - c_.started).count();
        const VersionInfo& v = GetComponentVersionInfo();
        const std::string version = std::to_string(v.productVersion[0]) + "." +
                                    std::to_string(v.productVersion[1]) + "." +
                                    std::to_string(v.productVersion[2]);
        SendJson(res, {{"Version", "ovt-smtpd " + version},
                       {"LatestVersion", ""},
                       {"Database", c_.index.path()},
                       {"DatabaseSize", c_.index.FileBytes()},
                       {"Messages", total},
                       {"Unread", unread},
                       {"Tags", nlohmann::json::object()},
                       {"RuntimeStats",
                        {{"Uptime", static_cast<int64_t>(uptime)},
                         {"Memory", static_cast<int64_t>(usage.ru_maxrss) * 1024},
                         {"MessagesDeleted", c_.metrics.deleted()},
                         {"SMTPAccepted", c_.metrics.accepted()},
                         {"SMTPAcceptedSize", c_.metrics.acceptedBytes()},
                         {"SMTPRejected", c_.metrics.refused()},
                         {"SMTPIgnored", 0}}}});
    }

    void WebUi(Response& res) {
        SendJson(res, {{"Label", ""},
                       {"ChaosEnabled", c_.chaos},
                       {"MessageRelay",
                        {{"Enabled", !c_.releaseTo.empty()}, {"SMTPServer", c_.releaseTo}}}});
    }

    void Metrics(Response& res) {
        int64_t total = 0;
        int64_t unread = 0;
        c_.index.Counts(&total, &unread);
        // These three values are read from the index at the moment of the request and handed to
        // the metrics object to go out with its own. Each number needs its newline before the next
        // comment line, which is why the texts between them begin with one.
        const std::string gauges =
            "# HELP ovt_capture_messages Messages in the index.\n"
            "# TYPE ovt_capture_messages gauge\n"
            "ovt_capture_messages " +
            std::to_string(total) +
            "\n# HELP ovt_capture_unread_messages Unread messages in the index.\n"
            "# TYPE ovt_capture_unread_messages gauge\n"
            "ovt_capture_unread_messages " +
            std::to_string(unread) +
            "\n# HELP ovt_capture_index_bytes Size of the index's files.\n"
            "# TYPE ovt_capture_index_bytes gauge\n"
            "ovt_capture_index_bytes " +
            std::to_string(c_.index.FileBytes()) + "\n";
        res.set_content(c_.metrics.Text(gauges), "text/plain; version=0.0.4; charset=utf-8");
    }

  private:
    ApiContext& c_;
};

}  // namespace

// The lambdas share ownership of the Routes object, so it lives as long as the server keeps its
// handlers. The context is only referred to and must outlive the server.
void RegisterRoutes(httplib::Server& server, ApiContext& context) {
    auto routes = std::make_shared<Routes>(context);
    // Anything but a slash, so the plain message route does not also match the longer paths below
    // it, such as /headers or /raw. Message checks the text itself.
    const std::string id = "([^/]+)";
    const std::string message = "/api/v1/message/" + id;
    server.Get("/", [routes](const Request&, Response& res) { routes->Asset("index.html", res); });
    server.Get("/app.js",
               [routes](const Request&, Response& res) { routes->Asset("app.js", res); });
    server.Get("/app.css",
               [routes](const Request&, Response& res) { routes->Asset("app.css", res); });
    server.Get("/api/v1/openapi.json",
               [routes](const Request&, Response& res) { routes->Asset("openapi.json", res); });
    server.Get("/api/v1/info", [routes](const Request&, Response& res) { routes->Info(res); });
    server.Get("/api/v1/webui", [routes](const Request&, Response& res) { routes->WebUi(res); });
    server.Get("/api/v1/messages", [routes](const Request& q, Response& s) { routes->List(q, s); });
    server.Put("/api/v1/messages",
               [routes](const Request& q, Response& s) { routes->SetRead(q, s); });
    server.Delete("/api/v1/messages",
                  [routes](const Request& q, Response& s) { routes->Delete(q, s); });
    server.Get("/api/v1/search", [routes](const Request& q, Response& s) { routes->Search(q, s); });
    server.Delete("/api/v1/search",
                  [routes](const Request& q, Response& s) { routes->DeleteSearch(q, s); });
    server.Get(message, [routes](const Request& q, Response& s) { routes->Get(q, s); });
    server.Get(message + "/headers",
               [routes](const Request& q, Response& s) { routes->Headers(q, s); });
    server.Get(message + "/raw", [routes](const Request& q, Response& s) { routes->Raw(q, s); });
    // Matches 1 and 1.2 but not "1." or "a", which therefore never reach Part.
    server.Get(message + "/part/([0-9]+(?:\\.[0-9]+)*)",
               [routes](const Request& q, Response& s) { routes->Part(q, s); });
    server.Post(message + "/release",
                [routes](const Request& q, Response& s) { routes->Release(q, s); });
    server.Get("/view/([^/]+)\\.html",
               [routes](const Request& q, Response& s) { routes->ViewHtml(q, s); });
    server.Get("/view/([^/]+)\\.txt",
               [routes](const Request& q, Response& s) { routes->ViewText(q, s); });
    server.Get("/api/v1/events", [routes](const Request& q, Response& s) { routes->Events(q, s); });
    server.Get("/api/v1/chaos", [routes](const Request& q, Response& s) { routes->Chaos(q, s); });
    server.Put("/api/v1/chaos", [routes](const Request& q, Response& s) { routes->Chaos(q, s); });
    server.Get("/metrics", [routes](const Request&, Response& s) { routes->Metrics(s); });
    // Touches neither the index nor the context, so it tells only that the HTTP server answers.
    server.Get("/livez", [](const Request&, Response& s) { SendOk(s); });
}

}  // namespace ovt::host::capture
