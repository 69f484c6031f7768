// Late binding of the server control and the users collection: names to
// identifiers, property get and put and method calls through Invoke.
#include <gtest/gtest.h>

#include "support/dispatch_calls.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// These tests reach the server control and its users collection the way a script host does,
// through GetIDsOfNames and Invoke. IdOf, Get, Put and Call cover the ordinary calls; where the
// arguments themselves must be wrong, a test fills in DISPPARAMS and calls Invoke directly. Values
// put through Invoke are mostly read back with the ordinary getters, which shows that both ways
// reach the same state. Identifiers are written as numbers because callers may keep them, so
// changing one breaks those callers.
TEST(LateBinding, EveryServerMemberHasItsIdentifierByName) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    // Case does not matter, as "about" and "PORT" show. Activated has 0, which is DISPID_VALUE, so
    // it is the control's default member.
    const std::vector<std::pair<const char16_t*, DISPID>> members = {
        {u"Activated", 0},      {u"BindIP", 1},
        {u"GoodbyeMessage", 2}, {u"GreetingMessage", 3},
        {u"Port", 4},           {u"Timeout", 5},
        {u"MyHostname", 6},     {u"MyIP", 7},
        {u"Version", 8},        {u"Users", 9},
        {u"Start", 10},         {u"Stop", 11},
        {u"AddFromLine", 12},   {u"Authentication", 13},
        {u"About", -552},       {u"about", -552},
        {u"PORT", 4},
    };
    for (const auto& [name, id] : members) EXPECT_EQ(IdOf(server.get(), name), id);

    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"NoSuchMember")};
    // 0 is a valid identifier here, so the check below shows that the failed lookup wrote
    // DISPID_UNKNOWN.
    DISPID id = 0;
    EXPECT_EQ(server->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST(LateBinding, PropertiesReadAndWriteThroughInvokeWithCoercion) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    Variant port;
    ASSERT_EQ(Get(server.get(), 4, &port), S_OK);
    EXPECT_EQ(port.vt, VT_I4);
    EXPECT_EQ(port.lVal, 25);

    // A text argument is coerced to the property's type.
    EXPECT_EQ(Put(server.get(), 4, Variant("2525")), S_OK);
    LONG now = 0;
    server->get_Port(&now);
    EXPECT_EQ(now, 2525);
    Variant shortValue;
    // A short is widened to the property's LONG.
    shortValue.vt = VT_I2;
    shortValue.iVal = 30;
    EXPECT_EQ(Put(server.get(), 5, shortValue), S_OK);
    server->get_Timeout(&now);
    EXPECT_EQ(now, 30);
    // Coercion works towards text too: the number 42 is stored as "42".
    EXPECT_EQ(Put(server.get(), 3, Variant(LONG{42})), S_OK);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_GreetingMessage), "42");

    Variant greeting;
    ASSERT_EQ(Get(server.get(), 3, &greeting), S_OK);
    EXPECT_EQ(greeting.vt, VT_BSTR);
    EXPECT_EQ(ToUtf8(greeting.bstrVal), "42");

    Variant activated;
    ASSERT_EQ(Get(server.get(), DISPID_VALUE, &activated), S_OK);
    EXPECT_EQ(activated.vt, VT_BOOL);
    EXPECT_EQ(activated.boolVal, VARIANT_FALSE);

    Variant users;
    ASSERT_EQ(Get(server.get(), 9, &users), S_OK);
    EXPECT_EQ(users.vt, VT_DISPATCH);
    EXPECT_NE(users.pdispVal, nullptr);
}

TEST(LateBinding, MethodsAndTheirErrorsThroughInvoke) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    server->put_BindIP(Bstr(u"127.0.0.1").get());
    server->put_Port(FreePort());
    EXPECT_EQ(Call(server.get(), 10), S_OK);  // Start
    EXCEPINFO info{};
    // Invoke does not return the method's own error. It returns DISP_E_EXCEPTION and puts the
    // code, text and source into the EXCEPINFO.
    EXPECT_EQ(Call(server.get(), 10, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, MakeResult(0x800A7530));
    EXPECT_EQ(ToUtf8(info.bstrDescription), "Server already started. Use Stop first.");
    EXPECT_EQ(ToUtf8(info.bstrSource), "Orvanta.ovtSmtpServer.1");
    // The caller owns these strings. SysFreeString accepts null, so one that was not filled in
    // does no harm.
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
    EXPECT_EQ(Call(server.get(), 11), S_OK);  // Stop
    EXPECT_EQ(Call(server.get(), DISPID_ABOUTBOX), S_OK);
}

TEST(LateBinding, DispatchErrorsForCountsTypesAndIdentifiers) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    Variant out;
    // Unknown identifier, and a known one asked the wrong way.
    EXPECT_EQ(Get(server.get(), 777, &out), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Put(server.get(), 0, Variant(LONG{1})),
              DISP_E_MEMBERNOTFOUND);                         // Activated is read only
    EXPECT_EQ(Call(server.get(), 4), DISP_E_MEMBERNOTFOUND);  // Port is no method
    // Wrong counts.
    EXPECT_EQ(Get(server.get(), 4, &out, {Variant(LONG{1})}), DISP_E_BADPARAMCOUNT);
    // As a put this lacks its value. The last check below uses it again for a get, where no
    // arguments is right and only the interface identifier is wrong.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(
        server->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr),
        DISP_E_BADPARAMCOUNT);
    // Wrong types, with the position of the argument.
    UINT argErr = 99;
    // argErr starts at 99, so the 0 below must have been written by the call.
    EXPECT_EQ(Put(server.get(), 4, Variant("not a number"), &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    // A named argument that names no parameter, with its position.
    VARIANT arg = Variant(LONG{1});
    // The value of a put is normally named DISPID_PROPERTYPUT; 5 names nothing that Port takes.
    DISPID named = 5;
    DISPPARAMS withName{&arg, &named, 1, 1};
    // Set again because the call before left 0, the very value expected next.
    argErr = 99;
    EXPECT_EQ(
        server->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &withName, nullptr, nullptr, &argErr),
        DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argErr, 0u);
    // An interface identifier other than IID_NULL.
    EXPECT_EQ(
        server->Invoke(4, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr),
        DISP_E_UNKNOWNINTERFACE);
}

TEST(LateBinding, UsersCollectionByNameAndItemAsDefaultMember) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    Client client(port);
    // Once the greeting is in, the client is a user and the count below is settled.
    client.ReadReply();
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    EXPECT_EQ(IdOf(users.get(), u"item"), 0);
    EXPECT_EQ(IdOf(users.get(), u"Count"), 1);
    // The first name is the member and those after it are its parameters, so ids[1] is the
    // position of Index, not a member's identifier.
    LPOLESTR withParam[] = {const_cast<LPOLESTR>(u"Item"), const_cast<LPOLESTR>(u"Index")};
    DISPID ids[2] = {};
    EXPECT_EQ(users->GetIDsOfNames(IID_NULL, withParam, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[1], 0);

    Variant count;
    ASSERT_EQ(Get(users.get(), 1, &count), S_OK);
    // Count is a SHORT and keeps that type in the variant.
    EXPECT_EQ(count.vt, VT_I2);
    EXPECT_EQ(count.iVal, 1);
    Variant user;
    ASSERT_EQ(Get(users.get(), DISPID_VALUE, &user, {Variant(LONG{0})}), S_OK);
    ASSERT_EQ(user.vt, VT_DISPATCH);
    Variant missing;
    EXCEPINFO info{};
    // Items count from 0, so with one user 1 is the first index out of range.
    VARIANT index = Variant(LONG{1});
    DISPPARAMS p{&index, nullptr, 1, 0};
    EXPECT_EQ(users->Invoke(0, IID_NULL, 0, DISPATCH_PROPERTYGET, &p, &missing, &info, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, E_INVALIDARG);
    EXPECT_EQ(info.bstrDescription, nullptr) << "index errors carry no error object";
}

}  // namespace
}  // namespace ovt::test
