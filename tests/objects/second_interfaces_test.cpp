// The second and third interfaces of the server, the user and the message:
// answered beside the first on the same object, and the user's and the message's own
// members, early and late bound.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "objects/smtp_message.h"
#include "objects/smtp_user.h"
#include "support/dispatch_calls.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Creates an object and asks for the interface that `T` names. gtest's ASSERT macros need a
// function returning void, so a failure is recorded with EXPECT and the caller gets the pointer as
// the failed call left it.
template <class T>
ComPtr<T> Make(const CLSID& clsid) {
    ComPtr<T> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceIdOf<T>::value,
                               object.put_void()),
              S_OK);
    return object;
}

TEST(SecondInterfaces, EachObjectAnswersBothInterfacesAsOneObject) {
    const struct {
        const char* name;
        const CLSID* clsid;
        const IID* first;
        const IID* second;
        const IID* third;
    } objects[] = {
        {"server", &CLSID_ovtSmtpServer, &IID_IovtSmtpServer, &IID_IovtSmtpServer2,
         &IID_IovtSmtpServer3},
        {"user", &CLSID_SmtpUser, &IID_ISmtpUser, &IID_ISmtpUser2, &IID_ISmtpUser3},
        {"message", &CLSID_SmtpMessage, &IID_ISmtpMessage, &IID_ISmtpMessage2, &IID_ISmtpMessage3},
    };
    // Each object is created through its second interface, so creation itself is shown to work
    // without going through the first one.
    for (const auto& o : objects) {
        SCOPED_TRACE(o.name);
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(CoCreateInstance(*o.clsid, nullptr, CLSCTX_INPROC_SERVER, *o.second,
                                   unknown.put_void()),
                  S_OK);
        ComPtr<IUnknown> first, second, third, dispatch, identity;
        ASSERT_EQ(unknown.As(*o.first, &first), S_OK);
        ASSERT_EQ(unknown.As(*o.second, &second), S_OK);
        ASSERT_EQ(unknown.As(*o.third, &third), S_OK);
        ASSERT_EQ(unknown.As(IID_IDispatch, &dispatch), S_OK);
        // COM identity: asking for IUnknown has to give the same pointer whichever interface is
        // asked. That is how a caller tells that two interface pointers belong to one object.
        ASSERT_EQ(second.As(IID_IUnknown, &identity), S_OK);
        ComPtr<IUnknown> identityOfFirst;
        ASSERT_EQ(first.As(IID_IUnknown, &identityOfFirst), S_OK);
        EXPECT_EQ(identity.get(), identityOfFirst.get());
        // One dispatch implementation serves all: the most derived one.
        EXPECT_EQ(first.get(), third.get());
        EXPECT_EQ(second.get(), third.get());
        EXPECT_EQ(dispatch.get(), third.get());

        ComPtr<ISupportErrorInfo> errors;
        ASSERT_EQ(unknown.As(IID_ISupportErrorInfo, &errors), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(*o.first), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(*o.second), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(*o.third), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    }

    // ComPtr finds the identifiers itself.
    ComPtr<ISmtpUser> user = Make<ISmtpUser>(CLSID_SmtpUser);
    ComPtr<ISmtpUser2> user2;
    ASSERT_EQ(user.As(&user2), S_OK);
    ComPtr<ISmtpMessage> message;
    ASSERT_EQ(user2->get_Message(message.put()), S_OK);
    ComPtr<ISmtpMessage2> message2;
    EXPECT_EQ(message.As(&message2), S_OK);
    ComPtr<ISmtpUser3> user3;
    EXPECT_EQ(user.As(&user3), S_OK);
    ComPtr<ISmtpMessage3> message3;
    EXPECT_EQ(message.As(&message3), S_OK);
    // The typed `As` has to ask the object, not merely cast: an interface of the collection is
    // refused by a user.
    ComPtr<ISmtpUsers> notAUser;
    EXPECT_EQ(user.As(&notAUser), E_NOINTERFACE);
}

TEST(SecondInterfaces, UserTransportReadsEmptyUntilTheEngineFillsIt) {
    ComPtr<ISmtpUser2> user = Make<ISmtpUser2>(CLSID_SmtpUser);
    // The cast reaches the setters that no interface offers. `engine` is the same object as `user`
    // and holds no reference, so it is valid only as long as `user` is.
    auto& engine = *static_cast<objects::SmtpUser*>(user.get());
    Variant v;
    ASSERT_EQ(Get(user.get(), IdOf(user.get(), u"Secure"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, VARIANT_FALSE);
    EXPECT_EQ(Text(user.get(), &ISmtpUser2::get_TlsProtocol), "");
    EXPECT_EQ(Text(user.get(), &ISmtpUser2::get_TlsCipher), "");
    // Starting from -1 shows that the getter wrote the 0; a call that left the variable alone
    // would fail the check. The other out values that start from an unexpected value serve the
    // same end.
    LONG port = -1;
    EXPECT_EQ(user->get_RemotePort(&port), S_OK);
    EXPECT_EQ(port, 0);

    engine.set_secure(true);
    engine.set_tls_details(u"TLSv1.3", u"TLS_AES_256_GCM_SHA384");
    engine.set_remote_port(50123);
    VARIANT_BOOL secure = VARIANT_FALSE;
    EXPECT_EQ(user->get_Secure(&secure), S_OK);
    EXPECT_EQ(secure, VARIANT_TRUE);
    EXPECT_EQ(Text(user.get(), &ISmtpUser2::get_TlsProtocol), "TLSv1.3");
    EXPECT_EQ(Text(user.get(), &ISmtpUser2::get_TlsCipher), "TLS_AES_256_GCM_SHA384");
    v.Clear();
    ASSERT_EQ(Get(user.get(), IdOf(user.get(), u"RemotePort"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 50123);

    // Read-only members refuse a write by late binding.
    EXPECT_EQ(Put(user.get(), 14, Variant(LONG{1})), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Put(user.get(), 19, Variant("x")), DISP_E_MEMBERNOTFOUND);
}

TEST(SecondInterfaces, SessionIdsAreShortAndUniqueAcrossUsers) {
    std::set<std::string> seen;
    // Each user is released at the end of its round, so an identifier must not come back even
    // after its user has gone. Deriving it from the object's address, for one, would risk a repeat
    // when memory is reused.
    for (int i = 0; i < 2000; ++i) {
        ComPtr<ISmtpUser2> user = Make<ISmtpUser2>(CLSID_SmtpUser);
        ASSERT_TRUE(user);
        const std::string id = Text(user.get(), &ISmtpUser2::get_SessionId);
        ASSERT_GE(id.size(), 6u) << id;
        ASSERT_LE(id.size(), 8u) << id;
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        // A user keeps its identifier.
        EXPECT_EQ(Text(user.get(), &ISmtpUser2::get_SessionId), id);
    }
}

TEST(SecondInterfaces, ReplyTakesOnlyACodeFrom200To599AndIsTakenOnce) {
    ComPtr<ISmtpUser2> user = Make<ISmtpUser2>(CLSID_SmtpUser);
    auto& engine = *static_cast<objects::SmtpUser*>(user.get());
    const DISPID reply = IdOf(user.get(), u"Reply");
    // The number is pinned because a late-bound caller may keep it instead of looking the name up
    // again.
    EXPECT_EQ(reply, 17);
    // The table walks the edges of the range: 200 and 599 pass, 199 and 600 do not. "200" shows
    // that the text after the code is optional, "2x0" that the middle character is checked too,
    // and " 250" that leading blanks are not skipped.
    const struct {
        const char* text;  // null: a null BSTR
        HRESULT expected;
    } cases[] = {
        {"250 OK", S_OK},
        {"451 4.3.0 Mailbox temporarily unavailable", S_OK},
        {"200", S_OK},
        {"599 last", S_OK},
        {"550-first\r\n550 second", S_OK},
        {"199 too low", E_INVALIDARG},
        {"600 too high", E_INVALIDARG},
        {"099 leading zero", E_INVALIDARG},
        {"25", E_INVALIDARG},
        {"", E_INVALIDARG},
        {nullptr, E_INVALIDARG},
        {"2x0 letter", E_INVALIDARG},
        {" 250 space first", E_INVALIDARG},
        {"OK", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // A null BSTR and an empty one are different pointers to the callee, so both are passed;
        // both are refused.
        Bstr text = c.text != nullptr ? Bstr::FromUtf8(c.text) : Bstr();
        ASSERT_EQ(user->put_Reply(text.get()), c.expected);
        // Taking empties the slot, which also keeps the cases apart: a refused text finds nothing
        // left over from the accepted one before it.
        const auto taken = engine.take_reply();
        if (c.expected == S_OK) {
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(WideToNarrow(*taken), c.text);
        } else {
            EXPECT_FALSE(taken.has_value());
        }
        EXPECT_FALSE(engine.take_reply().has_value()) << "a reply is taken once";
    }

    // A refused reply leaves an earlier one waiting; by late binding the
    // property is write-only.
    ASSERT_EQ(Put(user.get(), reply, Variant("421 closing")), S_OK);
    EXPECT_EQ(Put(user.get(), reply, Variant("hello")), E_INVALIDARG);
    Variant none;
    EXPECT_EQ(Get(user.get(), reply, &none), DISP_E_MEMBERNOTFOUND);
    const auto taken = engine.take_reply();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(WideToNarrow(*taken), "421 closing");
}

TEST(SecondInterfaces, MessageListsEveryRecipientInOrderWithItsSizeAndFlag) {
    ComPtr<ISmtpMessage2> message = Make<ISmtpMessage2>(CLSID_SmtpMessage);
    auto& engine = *static_cast<objects::SmtpMessage*>(message.get());
    LONG count = -1;
    EXPECT_EQ(message->get_RecipientCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    Bstr address;
    // Indexes count from 0, so on an empty list even 0 is past the end.
    EXPECT_EQ(message->get_Recipient(0, address.put()), E_INVALIDARG);

    engine.add_recipient(u"a@example.org");
    engine.add_recipient(u"b@example.org");
    engine.add_recipient(u"a@example.org");  // the engine decides; the list keeps what it is given
    EXPECT_EQ(message->get_RecipientCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    const DISPID recipient = IdOf(message.get(), u"Recipient");
    const char* want[] = {"a@example.org", "b@example.org", "a@example.org"};
    for (LONG i = 0; i < 3; ++i) {
        Variant v;
        // By late binding the index travels as the property's argument. The repeated address at
        // index 2 shows that the list is neither sorted nor stripped of duplicates.
        ASSERT_EQ(Get(message.get(), recipient, &v, {Variant(i)}), S_OK);
        ASSERT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(ToUtf8(v.bstrVal), want[i]);
    }
    // With three entries, 3 is the first index past the end and -1 the last before the start. The
    // two extremes would expose index arithmetic that overflows. After each refusal the out string
    // has to be null, so the caller is left with nothing to read or free.
    for (LONG bad : {-1, 3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(message->get_Recipient(bad, address.put()), E_INVALIDARG);
        EXPECT_EQ(address.get(), nullptr);
    }
    Variant none;
    // Leaving the index out is reported as a wrong number of arguments, not as an unknown member:
    // the property exists but cannot be read without one.
    EXPECT_EQ(Get(message.get(), recipient, &none), DISP_E_BADPARAMCOUNT);
    // The first interface's MailTo is the engine's to set, apart from the list.
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailTo), "");

    LONG size = -1;
    EXPECT_EQ(message->get_Size(&size), S_OK);
    EXPECT_EQ(size, 0);
    engine.set_size(12345);
    EXPECT_EQ(message->get_Size(&size), S_OK);
    EXPECT_EQ(size, 12345);
    // The low 32 bits of 2^33 are all zero, so plain truncation would report 0, the same as a
    // message without content. Clamping gives 2147483647 instead.
    engine.set_size(int64_t{1} << 33);  // beyond a LONG: the largest one
    EXPECT_EQ(message->get_Size(&size), S_OK);
    EXPECT_EQ(size, INT_MAX);

    VARIANT_BOOL utf8 = VARIANT_TRUE;
    EXPECT_EQ(message->get_SmtpUtf8(&utf8), S_OK);
    EXPECT_EQ(utf8, VARIANT_FALSE);
    engine.set_smtputf8(true);
    Variant flag;
    ASSERT_EQ(Get(message.get(), IdOf(message.get(), u"SmtpUtf8"), &flag), S_OK);
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
}

}  // namespace
}  // namespace ovt::test
