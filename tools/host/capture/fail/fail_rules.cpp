// Parsing and applying the failure rules.
#include "capture/fail/fail_rules.h"

#include <charconv>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

namespace ovt::host::capture {
namespace {

struct StageName {
    FailStage stage;
    const char* name;
    const char* chaosName;  // Mailpit's trigger name, or nullptr
};

constexpr StageName kStages[] = {
    {FailStage::Connect, "connect", nullptr},    {FailStage::Mail, "mail", "Sender"},
    {FailStage::Rcpt, "rcpt", "Recipient"},      {FailStage::Data, "data", nullptr},
    {FailStage::Auth, "auth", "Authentication"},
};

const char* NameOf(FailStage stage) {
    for (const StageName& s : kStages) {
        if (s.stage == stage) return s.name;
    }
    return "?";
}

// A probability written as a decimal number from 0 to 1.
bool ParseProbability(std::string_view text, double* out) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
        return false;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 1) {
        return false;
    }
    *out = value;
    return true;
}

// "451" alone gets a text that says where it came from; the enhanced status
// code's class follows the reply's.
std::string FullReply(int code, std::string_view text) {
    if (!text.empty()) return std::to_string(code) + " " + std::string(text);
    return std::to_string(code) + (code < 500 ? " 4.0.0" : " 5.0.0") + " Failure injected (--fail)";
}

std::string RuleText(const FailRule& rule) {
    std::string text = std::string(NameOf(rule.stage)) + ":";
    if (rule.any) {
        text += "any";
    } else {
        text += "/";
        for (char c : rule.pattern) {
            if (c == '/') text += '\\';
            text += c;
        }
        text += "/";
    }
    text += "=" + rule.reply;
    if (rule.probability < 1) {
        char number[32];
        const auto [end, ec] = std::to_chars(number, number + sizeof number, rule.probability);
        if (ec == std::errc()) text += "@" + std::string(number, end);
    }
    return text;
}

std::mt19937_64& Random() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

}  // namespace

std::optional<FailRule> ParseFailRule(std::string_view text, std::string& error) {
    FailRule rule;
    const size_t colon = text.find(':');
    const std::string_view stage = text.substr(0, colon);
    bool known = false;
    for (const StageName& s : kStages) {
        if (stage == s.name) {
            rule.stage = s.stage;
            known = true;
        }
    }
    if (colon == std::string_view::npos || !known) {
        error = "--fail: \"" + std::string(stage) +
                "\" is not a step (connect, mail, rcpt, data or auth, then a colon)";
        return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("any")) {
        rest.remove_prefix(3);
    } else if (rest.starts_with("/")) {
        size_t i = 1;
        for (; i < rest.size() && rest[i] != '/'; ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '/') ++i;
            rule.pattern += rest[i];
        }
        if (i >= rest.size()) {
            error = "--fail: the regular expression has no closing /";
            return std::nullopt;
        }
        rest.remove_prefix(i + 1);
        rule.any = false;
        try {
            rule.regex = std::regex(rule.pattern, std::regex::ECMAScript | std::regex::icase);
        } catch (const std::regex_error& e) {
            error = "--fail: /" + rule.pattern + "/ is not a regular expression: " + e.what();
            return std::nullopt;
        }
    } else {
        error = "--fail: after the step comes any or /REGEX/";
        return std::nullopt;
    }
    if (!rest.starts_with("=")) {
        error = "--fail: the reply follows an = (\"rcpt:/^bounce@/=550 5.1.1 No such user\")";
        return std::nullopt;
    }
    rest.remove_prefix(1);
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        double p = 1;
        if (ParseProbability(rest.substr(at + 1), &p)) {
            rule.probability = p;
            rest = rest.substr(0, at);
        }
    }
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    const std::string_view codeText = rest.substr(0, 3);
    int code = 0;
    const auto [end, ec] =
        std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
    if (ec != std::errc() || end != codeText.data() + 3 || code < 400 || code > 599 ||
        (rest.size() > 3 && rest[3] != ' ')) {
        error = "--fail: the reply must start with a code from 400 to 599, got \"" +
                std::string(rest) + "\"";
        return std::nullopt;
    }
    std::string_view replyText = rest.size() > 4 ? rest.substr(4) : std::string_view();
    if (replyText.find_first_of("\r\n") != std::string_view::npos) {
        error = "--fail: the reply is one line";
        return std::nullopt;
    }
    rule.code = code;
    rule.reply = FullReply(code, replyText);
    rule.text = RuleText(rule);
    return rule;
}

FailInjector::FailInjector(std::vector<FailRule> rules) {
    Replace(std::move(rules));
}

void FailInjector::Replace(std::vector<FailRule> rules) {
    const bool any = !rules.empty();
    rules_.store(std::make_shared<const RuleSet>(std::move(rules)));
    any_.store(any, std::memory_order_release);
}

std::vector<FailRule> FailInjector::Rules() const {
    return *rules_.load();
}

bool FailInjector::Fires(const FailRule& rule) const {
    if (rule.probability >= 1) return true;
    if (rule.probability <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(Random()) < rule.probability;
}

std::string FailInjector::Check(FailStage stage, std::string_view subject,
                                std::span<const std::string> more) const {
    if (!any_.load(std::memory_order_acquire)) return {};
    const std::shared_ptr<const RuleSet> rules = rules_.load();
    for (const FailRule& rule : *rules) {
        if (rule.stage != stage) continue;
        bool matched = rule.any || std::regex_search(subject.begin(), subject.end(), rule.regex);
        for (size_t i = 0; !matched && i < more.size(); ++i) {
            matched = std::regex_search(more[i], rule.regex);
        }
        if (matched && Fires(rule)) return rule.reply;
    }
    return {};
}

nlohmann::json FailInjector::ChaosJson() const {
    const std::shared_ptr<const RuleSet> rules = rules_.load();
    nlohmann::json out = nlohmann::json::object();
    for (const StageName& s : kStages) {
        if (s.chaosName == nullptr) continue;
        nlohmann::json trigger = {{"ErrorCode", 451}, {"Probability", 0}};
        for (const FailRule& rule : *rules) {
            if (rule.stage == s.stage && rule.any) {
                trigger = {{"ErrorCode", rule.code},
                           {"Probability", static_cast<int>(std::lround(rule.probability * 100))}};
                break;
            }
        }
        out[s.chaosName] = trigger;
    }
    nlohmann::json texts = nlohmann::json::array();
    for (const FailRule& rule : *rules) texts.push_back(rule.text);
    out["Rules"] = texts;
    return out;
}

bool FailInjector::ApplyChaosJson(const nlohmann::json& body, std::string& error) {
    if (!body.is_object()) {
        error = "the body must be a JSON object";
        return false;
    }
    std::vector<FailRule> next;
    if (body.contains("Rules")) {
        const nlohmann::json& texts = body["Rules"];
        if (!texts.is_array()) {
            error = "Rules must be an array of strings";
            return false;
        }
        for (const nlohmann::json& t : texts) {
            if (!t.is_string()) {
                error = "Rules must be an array of strings";
                return false;
            }
            std::optional<FailRule> rule = ParseFailRule(t.get<std::string>(), error);
            if (!rule) return false;
            next.push_back(std::move(*rule));
        }
        Replace(std::move(next));
        return true;
    }
    // The triggers stand for the rules of their steps that match any address.
    for (const FailRule& rule : Rules()) {
        bool managed = false;
        for (const StageName& s : kStages) {
            managed = managed || (s.chaosName != nullptr && s.stage == rule.stage && rule.any);
        }
        if (!managed) next.push_back(rule);
    }
    for (const StageName& s : kStages) {
        if (s.chaosName == nullptr || !body.contains(s.chaosName)) continue;
        const nlohmann::json& trigger = body[s.chaosName];
        if (!trigger.is_object() ||
            !trigger.value("ErrorCode", nlohmann::json()).is_number_integer() ||
            !trigger.value("Probability", nlohmann::json()).is_number()) {
            error = std::string(s.chaosName) + " needs ErrorCode and Probability numbers";
            return false;
        }
        const int code = trigger["ErrorCode"].get<int>();
        const double percent = trigger["Probability"].get<double>();
        if (code < 400 || code > 599 || percent < 0 || percent > 100) {
            error = std::string(s.chaosName) +
                    ": ErrorCode must be from 400 to 599 and Probability from 0 to 100";
            return false;
        }
        if (percent == 0) continue;
        FailRule rule;
        rule.stage = s.stage;
        rule.code = code;
        rule.reply = FullReply(code, {});
        rule.probability = percent / 100;
        rule.text = RuleText(rule);
        next.push_back(std::move(rule));
    }
    Replace(std::move(next));
    return true;
}

}  // namespace ovt::host::capture
