// The connected users: the collection a host reads and the server's registry.
#include "server/smtp_users.h"

#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// Checks the user collection in two settings: created alone through COM and filled by hand, and as
// the one collection a server hands out and changes as clients connect and leave. NewUser supplies
// bare user objects for the first. For the second, the recorder's connected handler captures the
// user objects, which are then compared with what the collection returns. In both, an index is a
// zero-based position that closes up after a removal.
ComPtr<ISmtpUser> NewUser() {
    ComPtr<ISmtpUser> user;
    CoCreateInstance(CLSID_SmtpUser, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUser, user.put_void());
    return user;
}

TEST(SmtpUsers, AddRemoveRemoveAllAndIndexOf) {
    ComPtr<ISmtpUsers> holder;
    ASSERT_EQ(CoCreateInstance(CLSID_SmtpUsers, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUsers,
                               holder.put_void()),
              S_OK);
    // Add, Remove, RemoveAll and IndexOf are called on the implementation class, hence the cast
    // down. The raw pointer holds no reference, so holder must outlive it.
    auto* users = static_cast<server::SmtpUsers*>(holder.get());
    ComPtr<ISmtpUser> a = NewUser(), b = NewUser(), c = NewUser();
    for (ISmtpUser* u : {a.get(), b.get(), c.get()}) {
        u->AddRef();  // the collection takes over this reference
        users->Add(u);
    }
    EXPECT_EQ(users->IndexOf(a.get()), 0);
    EXPECT_EQ(users->IndexOf(c.get()), 2);
    users->Remove(b.get());
    users->Remove(b.get());  // a second removal is harmless
    EXPECT_EQ(users->IndexOf(b.get()), -1);
    EXPECT_EQ(users->IndexOf(c.get()), 1) << "later users move down";
    ComPtr<ISmtpUser> item;
    ASSERT_EQ(holder->get_Item(1, item.put()), S_OK);
    EXPECT_EQ(item.get(), c.get());
    users->RemoveAll();
    // Starts at -1 so that a get_Count that writes nothing cannot pass for zero.
    SHORT count = -1;
    holder->get_Count(&count);
    EXPECT_EQ(count, 0);
}

TEST(SmtpUsers, ItemOutsideTheListIsAnIndexErrorWithoutErrorObject) {
    ComPtr<ISmtpUsers> users;
    CoCreateInstance(CLSID_SmtpUsers, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUsers,
                     users.put_void());
    ComPtr<ISmtpUser> out;
    for (SHORT index : {SHORT{-1}, SHORT{0}, SHORT{1}}) {
        // Clears the thread's error object first, so that S_FALSE below shows the failed call set
        // none.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(users->get_Item(index, out.put()), E_INVALIDARG) << index;
        IErrorInfo* info = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    }
    EXPECT_EQ(users->get_Item(0, nullptr), E_INVALIDARG);
    ComPtr<ISupportErrorInfo> support;
    users.As(IID_ISupportErrorInfo, &support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpUsers), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IovtSmtpServer), S_FALSE);
}

using UsersOfAServer = SessionTest;

TEST_F(UsersOfAServer, UsersIsTheSameCollectionAndFollowsAdmission) {
    ComPtr<ISmtpUsers> first, second;
    server->get_Users(first.put());
    server->get_Users(second.put());
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(server->get_Users(nullptr), S_OK);

    // Holds the users past their disconnection, since get_Index is asked again afterwards. The
    // handler does not check bounds: three slots allow three connections.
    ComPtr<ISmtpUser> seen[3];
    int n = 0;
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) { seen[n++] = ComPtr<ISmtpUser>(u); };
    auto a = Connect();
    auto b = Connect();
    auto c = Connect();
    for (SHORT i = 0; i < 3; ++i) {
        SHORT index = -1;
        seen[i]->get_Index(&index);
        EXPECT_EQ(index, i);
        ComPtr<ISmtpUser> item;
        first->get_Item(i, item.put());
        EXPECT_EQ(item.get(), seen[i].get()) << "Item gives the object the events pass";
    }
    b->Command("QUIT");
    ASSERT_TRUE(PumpUntil([&] { return UserCount() == 2; }));
    SHORT index = -1;
    // With the user at 1 gone, the third moves from 2 to 1.
    seen[2]->get_Index(&index);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(seen[1]->get_Index(&index), E_INVALIDARG) << "a user that left has no index";
    server->Stop();
    EXPECT_EQ(UserCount(), 0);
    EXPECT_EQ(seen[0]->get_Index(&index), E_INVALIDARG);
}

}  // namespace
}  // namespace ovt::test
