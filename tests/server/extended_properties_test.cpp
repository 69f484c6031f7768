// The server's second and third interfaces by late binding, as a script host uses it:
// every property by name, its default, the values it stores and the ones it
// refuses, and the value the component's own code then reads.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "server/smtp_server.h"
#include "support/dispatch_calls.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// A variant as "type:value", so that cases compare type and value at once.
std::string Show(const VARIANT& v) {
    // A type not listed becomes its bare number, for example "vt2" for VT_I2. That matches no
    // expected string, and the failure message then shows which type came back.
    switch (v.vt) {
        case VT_I4:
            return "long:" + std::to_string(v.lVal);
        case VT_BOOL:
            // VARIANT_TRUE is -1, so a property that hands out a plain 1 shows as "bool:?" and
            // fails.
            return v.boolVal == VARIANT_TRUE
                       ? "bool:true"
                       : (v.boolVal == VARIANT_FALSE ? "bool:false" : "bool:?");
        case VT_BSTR:
            return "text:" + ToUtf8(v.bstrVal);
    }
    return "vt" + std::to_string(v.vt);
}

// These three write the engine's plain values in the form Show gives to variants, so one expected
// string serves both ways of reading.
std::string ShowLong(LONG n) {
    return "long:" + std::to_string(n);
}
std::string ShowBool(bool b) {
    return b ? "bool:true" : "bool:false";
}
std::string ShowText(const std::u16string& t) {
    return "text:" + WideToNarrow(t);
}

// Sets the type and VARIANT_TRUE (-1) by hand, as automation wants it, instead of the C++ value 1.
Variant Bool(bool b) {
    Variant v;
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// One property and all that the test does with it. The order of the stored values matters: the
// last one is what the property holds while the refused values are tried.
struct Case {
    const char16_t* name;
    DISPID id;
    std::string initial;
    // Each put value with what reads back afterwards.
    std::vector<std::pair<Variant, std::string>> stored;
    // Values refused with E_INVALIDARG; the property keeps what it had.
    std::vector<Variant> refused;
    // What the session engine reads through the server's accessor.
    std::function<std::string(const server::SmtpServer&)> engine;
};

// The case for a numeric limit, which starts at 0 and takes zero and up. The text "2147483647"
// checks coercion at the largest LONG. The list ends with 7, not 0, so a refused write that reset
// the property would be noticed. It returns a vector of one to fit the groups in AllCases.
std::vector<Case> Limit(const char16_t* name, DISPID id,
                        const std::function<LONG(const server::SmtpServer&)>& read) {
    // The accessor is captured by value because the case outlives this call.
    return {{name,
             id,
             "long:0",
             {{Variant(LONG{1000}), "long:1000"},
              {Variant("2147483647"), "long:2147483647"},
              {Variant(LONG{0}), "long:0"},
              {Variant(LONG{7}), "long:7"}},
             {Variant(LONG{-1}), Variant(LONG{INT_MIN})},
             [read](const server::SmtpServer& s) { return ShowLong(read(s)); }}};
}

// The case for a switch that starts off. Any number but zero counts as true, so 5 reads back as a
// proper VARIANT_TRUE. No value is listed as refused.
std::vector<Case> Flag(const char16_t* name, DISPID id,
                       const std::function<bool(const server::SmtpServer&)>& read) {
    return {
        {name,
         id,
         "bool:false",
         {{Bool(true), "bool:true"}, {Bool(false), "bool:false"}, {Variant(LONG{5}), "bool:true"}},
         {},
         [read](const server::SmtpServer& s) { return ShowBool(read(s)); }}};
}

// The case for a text property, which starts empty and can be emptied again. The same three texts
// go to each such property, so the put stores them as given without asking whether they suit it.
// The accessor returns a reference, so the lambdas passed here need "-> auto&": without it they
// would return a copy, and the reference would point to a destroyed temporary.
std::vector<Case> Text(
    const char16_t* name, DISPID id,
    const std::function<const std::u16string&(const server::SmtpServer&)>& read) {
    return {{name,
             id,
             "text:",
             {{Variant("/etc/ssl/a b.pem"), "text:/etc/ssl/a b.pem"},
              {Variant(""), "text:"},
              {Variant("127.0.0.1,10.0.0.0/8"), "text:127.0.0.1,10.0.0.0/8"}},
             {},
             [read](const server::SmtpServer& s) { return ShowText(read(s)); }}};
}

// Identifiers run from 14 to 35 without a gap, following on from the first interface's 0 to 13.
std::vector<Case> AllCases() {
    using S = server::SmtpServer;
    // Properties with a closed set of values are written out by hand. TlsMode refuses 3 and -1,
    // just outside its range, and ProxyProtocol takes only 0 and 1. TlsMinVersion is matched
    // exactly: "1.3" is stored, while " 1.2" with its space and "TLSv1.2" are refused.
    std::vector<std::vector<Case>> groups = {
        {{u"TlsMode",
          14,
          "long:0",
          {{Variant(LONG{TlsImplicit}), "long:2"}, {Variant(LONG{TlsStartTls}), "long:1"}},
          {Variant(LONG{3}), Variant(LONG{-1}), Variant(LONG{INT_MAX})},
          [](const S& s) { return ShowLong(s.tls_mode()); }}},
        Text(
            u"TlsCertificateFile", 15,
            [](const S& s) -> auto& { return s.tls_certificate_file(); }),
        Text(
            u"TlsKeyFile", 16, [](const S& s) -> auto& { return s.tls_key_file(); }),
        Flag(u"TlsRequired", 17, [](const S& s) { return s.tls_required(); }),
        Flag(u"AllowInsecureAuth", 18, [](const S& s) { return s.allow_insecure_auth(); }),
        Limit(u"MaxMessageSize", 19, [](const S& s) { return s.max_message_size(); }),
        Limit(u"MaxRecipients", 20, [](const S& s) { return s.max_recipients(); }),
        Limit(u"MaxConnections", 21, [](const S& s) { return s.max_connections(); }),
        Limit(u"MaxConnectionsPerAddress", 22,
              [](const S& s) { return s.max_connections_per_address(); }),
        Limit(u"MaxAuthFailures", 23, [](const S& s) { return s.max_auth_failures(); }),
        Limit(u"AuthFailureDelay", 24, [](const S& s) { return s.auth_failure_delay_ms(); }),
        Limit(u"MaxErrors", 25, [](const S& s) { return s.max_errors(); }),
        Limit(u"MaxSessionTime", 26, [](const S& s) { return s.max_session_time_s(); }),
        Flag(u"SmtpUtf8", 27, [](const S& s) { return s.smtputf8(); }),
        Flag(u"AuthOptional", 28, [](const S& s) { return s.auth_optional(); }),
        Flag(u"ReusePort", 29, [](const S& s) { return s.reuse_port(); }),
        {{u"ProxyProtocol",
          30,
          "long:0",
          {{Variant(LONG{1}), "long:1"}, {Variant(LONG{0}), "long:0"}},
          {Variant(LONG{2}), Variant(LONG{-1})},
          [](const S& s) { return ShowLong(s.proxy_protocol()); }}},
        Text(
            u"ProxyTrustedNetworks", 31,
            [](const S& s) -> auto& { return s.proxy_trusted_networks(); }),
        Text(
            u"TlsGroups", 32, [](const S& s) -> auto& { return s.tls_groups(); }),
        Text(
            u"TlsCiphers", 33, [](const S& s) -> auto& { return s.tls_ciphers(); }),
        Text(
            u"TlsCipherSuites", 34, [](const S& s) -> auto& { return s.tls_cipher_suites(); }),
        {{u"TlsMinVersion",
          35,
          "text:",
          {{Variant("1.3"), "text:1.3"}, {Variant("1.0"), "text:1.0"}, {Variant(""), "text:"}},
          {Variant("1.4"), Variant("TLSv1.2"), Variant(" 1.2"), Variant("1")},
          [](const S& s) { return ShowText(s.tls_min_version()); }}},
    };
    std::vector<Case> all;
    for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
    return all;
}

// One server serves all the cases, so a write that spilled over into a property further down the
// list would show there as a wrong default.
TEST(ExtendedProperties, EachReadsItsDefaultStoresValuesAndRefusesOthersByLateBinding) {
    ComPtr<IovtSmtpServer3> server;
    ASSERT_EQ(MakeServer().As(&server), S_OK);
    // static_cast checks nothing at run time; it holds because MakeServer's object is a
    // server::SmtpServer. The reference owns nothing, so the ComPtr must stay alive.
    const auto& engine = *static_cast<server::SmtpServer*>(server.get());
    for (const Case& c : AllCases()) {
        SCOPED_TRACE(WideToNarrow(c.name));
        // The steps below go by identifier, so a wrong one ends the test here.
        ASSERT_EQ(IdOf(server.get(), c.name), c.id);
        Variant value;
        ASSERT_EQ(Get(server.get(), c.id, &value), S_OK);
        EXPECT_EQ(Show(value), c.initial);
        EXPECT_EQ(c.engine(engine), c.initial);
        for (const auto& [put, expected] : c.stored) {
            SCOPED_TRACE(Show(put));
            ASSERT_EQ(Put(server.get(), c.id, put), S_OK);
            // Drops the previous result, so a get that wrote nothing could not pass with the old
            // value.
            value.Clear();
            ASSERT_EQ(Get(server.get(), c.id, &value), S_OK);
            EXPECT_EQ(Show(value), expected);
            EXPECT_EQ(c.engine(engine), expected);
        }
        // The last stored value. Each refused write must leave exactly this behind, not a default
        // or a clamped number.
        const std::string kept = c.engine(engine);
        for (const Variant& bad : c.refused) {
            SCOPED_TRACE(Show(bad));
            EXPECT_EQ(Put(server.get(), c.id, bad), E_INVALIDARG);
            EXPECT_EQ(c.engine(engine), kept);
        }
    }
}

// Unlike Port and BindIP, these properties can be written while the server listens. Both pointers
// lead to the same object.
TEST(ExtendedProperties, WritesWhileStartedAreStoredAndTheFirstInterfaceIsUntouched) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> first = StartServer(&port);
    ASSERT_TRUE(first);
    ComPtr<IovtSmtpServer2> server;
    ASSERT_EQ(first.As(&server), S_OK);
    EXPECT_EQ(server->put_MaxRecipients(3), S_OK);
    EXPECT_EQ(server->put_TlsMode(TlsStartTls), S_OK);
    LONG n = 0;
    EXPECT_EQ(server->get_MaxRecipients(&n), S_OK);
    EXPECT_EQ(n, 3);
    // Early binding through the first interface still reaches its members.
    EXPECT_EQ(first->get_Port(&n), S_OK);
    // n held 3 from the read above, so a match shows that get_Port wrote it.
    EXPECT_EQ(n, port);
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(server->get_Activated(&on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    EXPECT_EQ(server->Stop(), S_OK);
    // A null result pointer is reported as E_POINTER, not written through, also after Stop.
    EXPECT_EQ(server->get_MaxRecipients(nullptr), E_POINTER);
}

}  // namespace
}  // namespace ovt::test
