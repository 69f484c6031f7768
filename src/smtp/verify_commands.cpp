// VRFY and EXPN: both ask the host through VerifyAddress; EXPN writes an
// answer of several lines as a multi-line reply.
#include <string>

#include "ovt/host.h"
#include "smtp/command_table.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

enum class Verb { Vrfy, Expn };

// The answer text, when the host put a string (or a reference to one) in Response.
bool AnswerText(const VARIANT& response, std::string* text) {
    if (response.vt == VT_BSTR) {
        *text = HostTextToBytes(response.bstrVal);
        return true;
    }
    if (response.vt == (VT_BYREF | VT_BSTR) && response.pbstrVal != nullptr) {
        *text = HostTextToBytes(*response.pbstrVal);
        return true;
    }
    return false;
}

// One reply line per answer line, however long the answer is. A line of the
// answer ends at LF, with or without a CR before it.
std::string MultiLineReply(const std::string& answer) {
    std::string reply;
    reply.reserve(answer.size() + answer.size() / 8 + 8);
    size_t start = 0;
    while (start < answer.size()) {
        size_t lf = answer.find('\n', start);
        if (lf == std::string::npos) lf = answer.size();
        const size_t end = lf > start && answer[lf - 1] == '\r' ? lf - 1 : lf;
        const bool last = lf + 1 >= answer.size();
        reply += last ? "250 " : "250-";
        reply += OneReplyLine(answer.substr(start, end - start));
        reply += "\r\n";
        start = lf + 1;
    }
    return reply;
}

bool Answer(Session& session, bool known, const std::string& answer, Verb verb) {
    if (!known) {
        session.Reply("550 user unknown\r\n");
    } else if (verb == Verb::Vrfy || answer.find('\n') == std::string::npos) {
        session.Reply("250 " + OneReplyLine(answer) + "\r\n");
    } else {
        session.Reply(MultiLineReply(answer));
    }
    return true;
}

bool Verify(Session& session, Argument argument, Verb verb) {
    const Bstr address = Bstr::Attach(ClientBytesToBstr(argument.view()));
    // The answer is cleared however the handling ends.
    struct Response : VARIANT {
        Response() { VariantInit(this); }
        ~Response() { VariantClear(this); }
    } response;
    if (!session.RaiseVerdict(VerdictEvent::VerifyAddress, &ServerLink::RaiseVerifyAddress,
                              address.get(), &response)) {
        return false;
    }
    if (session.deferred()) {
        // Allow without a reply of the host's answers with the address as asked.
        return session.AwaitVerdict([asked = std::string(argument.view()), verb](
                                        Session& later, SmtpActions verdict, bool) {
            return Answer(later, verdict == Allow, asked, verb);
        });
    }
    std::string answer;
    const bool answered = AnswerText(response, &answer);
    return Answer(session, answered, answer, verb);
}

}  // namespace

bool HandleVrfy(Session& session, Argument argument) {
    return Verify(session, argument, Verb::Vrfy);
}

bool HandleExpn(Session& session, Argument argument) {
    return Verify(session, argument, Verb::Expn);
}

}  // namespace ovt::smtp
