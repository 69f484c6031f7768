/*
 * Checks the CRAM-MD5 client answer and the server challenge. Answers are compared with a
 * published example or turned back into their plain line by Decode, so the tests judge the bytes a
 * server would see. Challenges go through ParseChallenge, which yields nothing unless the whole
 * text has the required form. The last test makes challenges on several threads, because they must
 * be unique across the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/base64.h"
#include "auth/cram_challenge.h"
#include "auth/cram_md5.h"

namespace ovt::auth {
namespace {

// The example exchange of RFC 2195.
constexpr const char* kChallenge = "<1896.697170952@postoffice.reston.mci.net>";
constexpr const char* kPassword = "tanstaaftanstaaf";
constexpr const char* kDigestHex = "b913a602c7eda7a495b4e6e7334d3890";

// The spare byte keeps the buffer non-empty for an empty text. A negative count becomes a marker
// text, since cast to size_t it would ask for a huge string.
std::string Decode(const std::string& text) {
    std::vector<uint8_t> area(text.size() + 1, 0);
    const int32_t n = Base64Decode(text.c_str(), area.data(), area.size());
    EXPECT_GE(n, 0) << text.substr(0, 40);
    if (n < 0) return "<undecodable>";
    return std::string(reinterpret_cast<const char*>(area.data()), static_cast<size_t>(n));
}

TEST(CramMd5Answer, EqualsTheClientAnswerOfThePublishedExample) {
    EXPECT_EQ(CramMd5Answer("tim", kPassword, kChallenge),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

// The user name stands in the line byte for byte, whatever it holds.
TEST(CramMd5Answer, UserNameIsCopiedUnchanged) {
    // Percent signs would show a name used as a format string; an empty name must still leave the
    // space before the digest.
    const std::string usernames[] = {"", "%s%n%d%%", "a b", "\xc3\xa9t\xc3\xa9"};
    for (const std::string& username : usernames) {
        EXPECT_EQ(Decode(CramMd5Answer(username, kPassword, kChallenge)),
                  username + " " + kDigestHex)
            << username;
    }
}

// 8190 characters of capacity hold 2047 groups: the first 6141 bytes of a line.
TEST(CramMd5Answer, LongLineIsCutToItsFirst6141Bytes) {
    const size_t digestPart = 1 + 32;  // the space and the hex digits
    // The digest part is 33 bytes, so the first four names, of 6107, 6108, 6109 and 6111
    // characters, give lines of 6140, 6141, 6142 and 6144 bytes.
    for (size_t usernameLength :
         {6141 - digestPart - 1, 6141 - digestPart, 6141 - digestPart + 1, 6141 - digestPart + 3,
          size_t{6141}, size_t{6142}, size_t{20000}}) {
        std::string username(usernameLength, 'u');
        username[0] = '%';
        const std::string line = username + " " + kDigestHex;
        const std::string answer = CramMd5Answer(username, kPassword, kChallenge);
        const size_t kept = std::min(line.size(), size_t{6141});
        // 6140 and 6141 kept bytes both round up to 2047 groups, 8188 characters, so the size
        // alone cannot tell them apart.
        EXPECT_EQ(answer.size(), (kept + 2) / 3 * 4) << usernameLength;
        EXPECT_EQ(Decode(answer), line.substr(0, kept)) << usernameLength;
    }
}

// The parts of "<" seconds "." digits "@" host ">", when the text has that form.
struct ChallengeParts {
    std::string seconds;
    std::string digits;
};

// For host "h", "<12.34@h>" has the tail "@h>" and the middle "12.34", split at the first dot; a
// second dot fails the digit check. The length test comes first because the subtraction in compare
// would wrap on a shorter text.
std::optional<ChallengeParts> ParseChallenge(const std::string& text, const std::string& host) {
    const std::string tail = "@" + host + ">";
    if (text.size() < 1 + tail.size() || text.front() != '<' ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return std::nullopt;
    }
    const std::string middle = text.substr(1, text.size() - 1 - tail.size());
    const size_t dot = middle.find('.');
    if (dot == std::string::npos) return std::nullopt;
    ChallengeParts parts{middle.substr(0, dot), middle.substr(dot + 1)};
    for (const std::string* part : {&parts.seconds, &parts.digits}) {
        if (part->empty()) return std::nullopt;
        for (char c : *part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
    }
    return parts;
}

TEST(MakeCramChallenge, HasTheChallengeForm) {
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    const std::string challenge = MakeCramChallenge("mail.example.test");
    const auto after = static_cast<uint64_t>(std::time(nullptr));

    const auto parts = ParseChallenge(challenge, "mail.example.test");
    ASSERT_TRUE(parts.has_value()) << challenge;
    const uint64_t seconds = std::stoull(parts->seconds);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(MakeCramChallenge, EveryChallengeOfTheProcessIsDistinct) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // All lists exist before a thread starts, so each thread appends to its own without a lock and
    // the references stay valid.
    std::vector<std::vector<std::string>> made(kThreads + 1);
    auto make = [](std::vector<std::string>& into) {
        for (int i = 0; i < kPerThread; ++i) into.push_back(MakeCramChallenge("h"));
    };
    make(made[kThreads]);  // a run on this thread alone first
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(make, std::ref(made[t]));
    for (std::thread& t : threads) t.join();

    std::set<std::string> digits;
    for (const auto& list : made) {
        for (const std::string& challenge : list) {
            const auto parts = ParseChallenge(challenge, "h");
            ASSERT_TRUE(parts.has_value()) << challenge;
            // The seconds may differ or not; the digits after the dot alone must be unique.
            EXPECT_TRUE(digits.insert(parts->digits).second) << challenge;
        }
    }
}

}  // namespace
}  // namespace ovt::auth
