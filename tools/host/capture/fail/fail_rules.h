// Failures on purpose (--fail, and /api/v1/chaos at run time): a rule names
// a step of the SMTP exchange, what it matches there, the reply to give
// instead of the normal one, and how often.
//
//   STAGE:MATCH=REPLY[@PROBABILITY]
//   STAGE        connect (the client's address), mail (the sender), rcpt (the
//                recipient), data (the sender or any recipient, answered at
//                the end of the data), auth (the user name)
//   MATCH        any, or /REGEX/ (ECMAScript, case-insensitive; \/ for a slash)
//   REPLY        a code from 400 to 599 and optional text ("451", "550 5.1.1 No such user")
//   PROBABILITY  from 0 to 1 (default 1)
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ovt::host::capture {

enum class FailStage { Connect, Mail, Rcpt, Data, Auth };

struct FailRule {
    FailStage stage = FailStage::Mail;
    bool any = true;
    std::string pattern;  // the regular expression's text when not any
    std::regex regex;
    int code = 451;
    std::string reply;  // the whole reply line, without CR LF
    double probability = 1.0;
    std::string text;  // the rule as --fail takes it
};

// Reads one rule; nullopt with the reason in `error`.
std::optional<FailRule> ParseFailRule(std::string_view text, std::string& error);

// The rules in force, shared by the SMTP threads (which ask) and the API
// (which replaces them). A rule set is never changed once made.
class FailInjector {
  public:
    explicit FailInjector(std::vector<FailRule> rules = {});

    // The reply of the first rule of `stage` that matches `subject` (or one
    // of `more`) and whose probability comes up; empty when none does.
    std::string Check(FailStage stage, std::string_view subject,
                      std::span<const std::string> more = {}) const;

    std::vector<FailRule> Rules() const;
    void Replace(std::vector<FailRule> rules);

    // Mailpit's chaos shape: {"Sender": {"ErrorCode", "Probability"},
    // "Recipient": ..., "Authentication": ...} for the rules of those steps
    // that match any address, with every rule in "Rules" as --fail writes it.
    nlohmann::json ChaosJson() const;
    // Takes the same shape: the three triggers replace the rules they stand
    // for (a trigger left out, or with probability 0, removes them), or
    // "Rules" replaces every rule. False with the reason in `error`.
    bool ApplyChaosJson(const nlohmann::json& body, std::string& error);

  private:
    using RuleSet = std::vector<FailRule>;
    bool Fires(const FailRule& rule) const;
    std::atomic<bool> any_{false};  // lets the SMTP threads skip the rules when there are none
    std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

}  // namespace ovt::host::capture
