// SmtpUser as a host sees it: a user made on its own, the byte counters and
// Send on a live connection, Disconnect and Index, a user that outlives its
// server, and users let go of from inside events.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// What CalcCramMD5 returns outside the Authenticate event, expected below both from a user without
// a server and from one on a live connection.
constexpr HRESULT kNotInAuthenticate = MakeResult(0x800A7533);

// GetErrorInfo hands over the thread's error object and clears it, so a second call without a new
// error gives nullopt. Nullopt means that no error object was set, which differs from one with an
// empty text.
std::optional<std::string> TakeErrorText() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return std::nullopt;
    Bstr text;
    info->GetDescription(text.put());
    return text.utf8();
}

// The automation date of a local time, counted independently of the component.
double LocalDate(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    using namespace std::chrono;
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two corrections.
    const year_month_day day{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)},
                             std::chrono::day{unsigned(local.tm_mday)}};
    // Day 0 is 30 December 1899 and the time of day is the fraction. 1 January 1900 at 06:00 is 2
    // days plus 21600 / 86400, so 2.25.
    const auto days = (sys_days{day} - sys_days{1899y / December / 30}).count();
    return static_cast<double>(days) +
           (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

// Reads from the client's socket, pumping, until `done` holds for what came.
std::string ReadUntil(Client& client, const std::function<bool(const std::string&)>& done) {
    std::string got;
    PumpUntil([&] {
        char block[4096];
        // The read does not block, so pumping goes on between tries. When nothing has come, `n` is
        // negative and `got` stays as it is. If the wait runs out, the caller gets the partial
        // text and its own comparison fails.
        const ssize_t n = recv(client.fd(), block, sizeof block, MSG_DONTWAIT);
        if (n > 0) got.append(block, static_cast<size_t>(n));
        return done(got);
    });
    return got;
}
// What came before `marker`.
std::string ReadUpTo(Client& client, char marker) {
    // Bytes that arrive in the same read after the marker are lost, so callers send the marker
    // last. Without a marker `find` gives npos and the whole text is returned.
    const std::string got =
        ReadUntil(client, [&](const std::string& s) { return s.find(marker) != s.npos; });
    return got.substr(0, got.find(marker));
}

LONG Download(ISmtpUser* u) {
    LONG n = -1;
    u->get_BytesDownload(&n);
    return n;
}
LONG Upload(ISmtpUser* u) {
    LONG n = -1;
    u->get_BytesUpload(&n);
    return n;
}
SmtpUserStates State(ISmtpUser* u) {
    SmtpUserStates s = StateNotConnected;
    u->get_State(&s);
    return s;
}
SHORT UserCountOf(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}
// Gives the getter a place to write even when the caller wants only the result code.
HRESULT IndexOf(ISmtpUser* u, SHORT* index = nullptr) {
    SHORT ignored = -1;
    return u->get_Index(index != nullptr ? index : &ignored);
}

TEST(SmtpUser, MadeByTheHostWorksAsStoredValuesWithoutAServer) {
    // The clock is read on both sides of the creation, so the user's time has to lie between the
    // two. The tolerance of 1e-9 day, about 86 microseconds, only absorbs floating-point rounding.
    const std::time_t before = std::time(nullptr);
    ComPtr<ISmtpUser> u;
    ASSERT_EQ(CoCreateInstance(CLSID_SmtpUser, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUser,
                               u.put_void()),
              S_OK);
    const std::time_t after = std::time(nullptr);
    DATE connected = 0;
    ASSERT_EQ(u->get_TimeConnected(&connected), S_OK);
    EXPECT_GE(connected, LocalDate(before) - 1e-9) << "the local time of construction";
    EXPECT_LE(connected, LocalDate(after) + 1e-9);

    EXPECT_EQ(State(u.get()), StateConnecting);
    // Drops any error object left on the thread, so that the nullopt below speaks for get_Index
    // alone.
    SetErrorInfo(0, nullptr);
    SHORT index = 7;
    EXPECT_EQ(u->get_Index(&index), E_INVALIDARG);
    EXPECT_EQ(TakeErrorText(), std::nullopt) << "no error object for an index";
    // Without a connection Send and Disconnect still succeed but have no effect: no bytes are
    // counted and the state stays StateConnecting.
    EXPECT_EQ(u->Send(Bstr(u"OK\r\n").get()), S_OK);
    EXPECT_EQ(Download(u.get()), 0);
    EXPECT_EQ(u->Disconnect(), S_OK);
    EXPECT_EQ(State(u.get()), StateConnecting);

    ComPtr<ISmtpMessage> message;
    ASSERT_EQ(u->get_Message(message.put()), S_OK);
    ASSERT_TRUE(message);
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_Filename), "");
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailFrom), "");
    ComPtr<ISmtpMessage> again;
    u->get_Message(again.put());
    EXPECT_EQ(again.get(), message.get()) << "the same current message";

    // The counter is a plain stored value to the host, so even a negative number is kept as given.
    EXPECT_EQ(u->put_BytesUpload(-5), S_OK);
    EXPECT_EQ(Upload(u.get()), -5);
    // A BSTR carries its own length, so these three characters include the NUL; the name reads
    // back only up to it.
    EXPECT_EQ(u->put_Hostname(Bstr(std::u16string_view(u"h\0x", 3)).get()), S_OK);
    EXPECT_EQ(Text(u.get(), &ISmtpUser::get_Hostname), "h");
    Variant tag("mine");
    EXPECT_EQ(u->put_Tag(tag), S_OK);
    // The original goes before the value is read back. Had the user kept the same string pointer,
    // it would now point to freed memory.
    tag.Clear();
    Variant back;
    ASSERT_EQ(u->get_Tag(&back), S_OK);
    ASSERT_EQ(back.vt, VT_BSTR);
    EXPECT_EQ(ToUtf8(back.bstrVal), "mine") << "the user keeps a copy";

    Bstr answer;
    // Unlike get_Index above, this failure also sets an error object, whose text a host can show.
    EXPECT_EQ(u->CalcCramMD5(Bstr(u"secret").get(), answer.put()), kNotInAuthenticate);
    EXPECT_EQ(TakeErrorText(), "Method only available from Authenticate event.");

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(u.As(IID_ISupportErrorInfo, &support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpUser), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpMessage), S_FALSE);
}

class ConnectedUser : public SessionTest {};

TEST_F(ConnectedUser, CountersFollowTheGreetingTheRepliesAndTheReceivedBytes) {
    ComPtr<ISmtpUser> user;
    SmtpUserStates stateInConnected = StateNotConnected;
    LONG downloadInConnected = -1;
    // The state and the counter are read inside the event because both have moved on by the time
    // Connect returns. The reference kept here lets the test look at the same user afterwards.
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
        user = ComPtr<ISmtpUser>(u);
        stateInConnected = State(u);
        downloadInConnected = Download(u);
    };
    auto client = Connect();
    ASSERT_TRUE(user);
    EXPECT_EQ(stateInConnected, StateConnecting);
    EXPECT_EQ(downloadInConnected, 0) << "the greeting waits for the first write notification";
    EXPECT_EQ(State(user.get()), StateLoggedIn);
    EXPECT_EQ(Download(user.get()), static_cast<LONG>(greeting.size()));
    EXPECT_EQ(Upload(user.get()), 0);

    // "NOOP\r\n" is 6 bytes up and "250 OK\r\n" 8 bytes down. Upload and download are named from
    // the client's side.
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");
    EXPECT_EQ(Upload(user.get()), 6) << "the bytes read from the socket";
    EXPECT_EQ(Download(user.get()), static_cast<LONG>(greeting.size() + 8));
    client->Send("HELO a\r\n\r\n");
    client->ReadReply();
    EXPECT_EQ(Upload(user.get()), 16);

    // The host may reset a counter while connected, and counting goes on from the new value: 0
    // plus the 10 bytes sent.
    EXPECT_EQ(user->put_BytesDownload(0), S_OK);
    EXPECT_EQ(user->Send(Bstr(u"0123456789").get()), S_OK);
    EXPECT_EQ(ReadUntil(*client, [](const std::string& s) { return s.size() >= 10; }),
              "0123456789");
    EXPECT_EQ(Download(user.get()), 10);

    Bstr answer;
    EXPECT_EQ(user->CalcCramMD5(Bstr(u"secret").get(), answer.put()), kNotInAuthenticate);
}

TEST_F(ConnectedUser, SendPutsExactlyTheGivenBytesOnTheWire) {
    auto client = Connect();
    ComPtr<ISmtpUser> user = FirstUser();
    ASSERT_TRUE(user);
    struct Case {
        const char* what;
        std::u16string text;
        std::string wire;
    };
    const Case cases[] = {
        {"a reply line", u"OK\r\n", "OK\r\n"},
        {"no line end is added", u"OK", "OK"},
        {"empty text sends nothing", u"", ""},
        {"up to the first NUL", std::u16string(u"A\0B", 3), "A"},
        {"UTF-8 for what is not ASCII", u"\u00e9", "\xC3\xA9"},
        {"no dot-stuffing", u".\r\n", ".\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const LONG before = Download(user.get());
        EXPECT_EQ(user->Send(Bstr(k.text).get()), S_OK);
        // The marker ends each read, so a case that sends nothing is seen as "" at once instead of
        // by waiting for bytes that do not come.
        EXPECT_EQ(user->Send(Bstr(u"#").get()), S_OK);
        EXPECT_EQ(ReadUpTo(*client, '#'), k.wire);
        EXPECT_EQ(Download(user.get()) - before, static_cast<LONG>(k.wire.size() + 1));
    }
    EXPECT_EQ(user->Send(nullptr), S_OK);
    EXPECT_EQ(user->Send(Bstr(u"#").get()), S_OK);
    EXPECT_EQ(ReadUpTo(*client, '#'), "") << "a null text is the empty text";
}

TEST_F(ConnectedUser, DisconnectRaisesDisconnectedOncePerCallAndSendsNothing) {
    auto client = Connect();
    // The second client shows whom Disconnect affects. The count drops from 2 to 1 and stays there
    // on the repeated call, so that call does not remove somebody else's user.
    auto other = Connect();
    ComPtr<ISmtpUser> user = FirstUser();
    ASSERT_EQ(UserCount(), 2);
    for (size_t call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(user->Disconnect(), S_OK);
        // The event comes before Disconnect returns, and comes again on the second call although
        // the user has already left the list.
        EXPECT_EQ(recorder.CountOf("Disconnected"), call);
        EXPECT_EQ(UserCount(), 1);
        EXPECT_EQ(IndexOf(user.get()), E_INVALIDARG);
        EXPECT_EQ(State(user.get()), StateLoggedIn) << "the state stays";
        // The connection is open and nothing went out before the marker.
        EXPECT_EQ(user->Send(Bstr(u"#").get()), S_OK);
        EXPECT_EQ(ReadUpTo(*client, '#'), "");
    }
    SHORT index = -1;
    // FirstUser now gives the second client's user, which moved from position 1 to 0.
    EXPECT_EQ(IndexOf(FirstUser().get(), &index), S_OK);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << "its lines are still served";
    // Disconnect took the user off the server's list, so this reference is what still kept the
    // connection open.
    user.Reset();
    EXPECT_TRUE(client->WaitClosed()) << "the connection goes with the last reference";
    EXPECT_EQ(other->Command("NOOP"), "250 OK\r\n");
}

TEST_F(ConnectedUser, IndexFollowsThePositionAsOthersLeave) {
    std::unique_ptr<Client> clients[3];
    ComPtr<ISmtpUser> users[3];
    // The clients connect one after another, so position `i` in the list belongs to `clients[i]`.
    for (int i = 0; i < 3; ++i) {
        clients[i] = Connect();
        ComPtr<ISmtpUsers> list;
        server->get_Users(list.put());
        list->get_Item(static_cast<SHORT>(i), users[i].put());
        ASSERT_TRUE(users[i]);
    }
    auto indexes = [&] {
        std::vector<int> out;  // -1: E_INVALIDARG
        for (auto& u : users) {
            SHORT index = -1;
            out.push_back(IndexOf(u.get(), &index) == S_OK ? index : -1);
        }
        return out;
    };
    EXPECT_EQ(indexes(), (std::vector<int>{0, 1, 2}));
    // The middle user leaves and the last moves from 2 to 1. A position is therefore no lasting
    // name for a user: the host has to ask again after somebody leaves.
    clients[1]->Command("QUIT");
    EXPECT_EQ(indexes(), (std::vector<int>{0, -1, 1}));
    ComPtr<ISmtpUsers> list;
    server->get_Users(list.put());
    ComPtr<ISmtpUser> item;
    ASSERT_EQ(list->get_Item(1, item.put()), S_OK);
    EXPECT_EQ(item.get(), users[2].get());
    clients[0]->Close();
    // A close by the client is noticed only when the server gets to read the socket, so the test
    // pumps until the count has dropped.
    ASSERT_TRUE(PumpUntil([&] { return UserCount() == 1; }));
    EXPECT_EQ(indexes(), (std::vector<int>{-1, -1, 0}));
}

TEST(SmtpUserWithoutServer, AUserAndTheCollectionOutliveTheirServer) {
    Recorder recorder;  // outlives the server, which releases it
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(recorder.AttachWithoutHold(server.get()), S_OK);
    Client client(port);
    ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    ASSERT_EQ(users->get_Item(0, user.put()), S_OK);

    server.Reset();
    // Counted after the server has gone, so that whatever its release raised is not blamed on
    // Disconnect.
    const size_t seen = recorder.events.size();
    EXPECT_EQ(user->Disconnect(), S_OK);
    EXPECT_EQ(recorder.events.size(), seen) << "nothing is raised";
    // The index is refused although the collection below still holds this user at 0: holding the
    // collection does not give the user a position once the server is gone.
    EXPECT_EQ(IndexOf(user.get()), E_INVALIDARG);
    SHORT count = -1;
    EXPECT_EQ(users->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1) << "the host's collection keeps what it held";
    ComPtr<ISmtpUser> item;
    EXPECT_EQ(users->get_Item(0, item.put()), S_OK);
    EXPECT_EQ(item.get(), user.get());

    client.Send("NOOP\r\n");
    EXPECT_EQ(user->Send(Bstr(u"bye\r\n").get()), S_OK);
    EXPECT_EQ(client.ReadReply(), "bye\r\n") << "no reply for NOOP: nobody serves it";
    // `item`, the collection and `user` each hold the same user, so the connection closes only
    // after all three have let go.
    item.Reset();
    users.Reset();
    user.Reset();
    EXPECT_TRUE(client.WaitClosed());
}

// The host holds the only reference, or none, and lets go of the user inside
// an event about it; the sanitizer build checks that nothing destroyed is
// touched afterwards.
TEST(SmtpUserReleasedInAnEvent, NothingDestroyedIsTouched) {
    enum class When {
        Connected,
        StateChange,
        DisconnectedByQuit,
        DisconnectedByClose,
        DisconnectedByTimeout,
        DisconnectInsideDisconnected
    };
    struct Case {
        const char* what;
        When when;
        // The Disconnected events expected in all, whichever way the user goes.
        size_t disconnected;
    };
    const Case cases[] = {
        {"Disconnect in Connected", When::Connected, 1},
        {"Disconnect in StateChange", When::StateChange, 1},
        {"release in Disconnected after QUIT", When::DisconnectedByQuit, 1},
        {"release in Disconnected after the client closed", When::DisconnectedByClose, 1},
        {"release in Disconnected after the idle time-out", When::DisconnectedByTimeout, 1},
        // The Disconnect inside Disconnected does nothing more.
        {"Disconnect inside Disconnected", When::DisconnectInsideDisconnected, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LONG port = 0;
        ComPtr<IovtSmtpServer> server = StartServer(&port);
        ASSERT_TRUE(server);
        // Set before the client connects, so its connection starts out with the short time-out.
        if (k.when == When::DisconnectedByTimeout) server->put_Timeout(1);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        // The host's own reference. Once the server has dropped its own, resetting this inside an
        // event can release the last one the test knows of, which is the situation under test.
        ComPtr<ISmtpUser> held;
        bool first = true;  // only the first client's user is let go of
        recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
            // `exchange` gives true once and false from then on, so the client that connects at
            // the end keeps its user.
            if (!std::exchange(first, false)) return;
            // In this case `held` stays empty, so the host has no reference of its own at all.
            if (k.when == When::Connected) {
                u->Disconnect();
            } else {
                held = ComPtr<ISmtpUser>(u);
            }
        };
        recorder.stateChange = [&](ISmtpUser* u, SmtpUserStates, SmtpUserStates) {
            // Disconnect raises Disconnected before it returns, and that handler already empties
            // `held`. The test for `held` then keeps a later state change from disconnecting
            // again.
            if (k.when != When::StateChange || !held) return;
            u->Disconnect();
            held.Reset();
        };
        recorder.disconnected = [&](ISmtpUser* u) {
            if (k.when == When::DisconnectInsideDisconnected && held) {
                // The reference goes first, so the Disconnect that follows runs on a user the host
                // no longer holds. An empty `held` also stops the recursion: a nested event would
                // skip this branch, and the count of 2 would fail the check below.
                held.Reset();
                u->Disconnect();
            }
            held.Reset();
        };

        Client client(port);
        switch (k.when) {
            case When::DisconnectedByQuit:
                client.ReadReply();
                // The NOOP travels with the QUIT, so a further line may already be waiting when
                // the user is let go of; it must not be handed to a user that is gone.
                client.Send("QUIT\r\nNOOP\r\n");
                break;
            case When::DisconnectedByClose:
                client.ReadReply();
                client.Close();
                break;
            case When::DisconnectInsideDisconnected:
                client.ReadReply();
                client.Send("QUIT\r\n");
                break;
            // Nothing is sent in the other cases: connecting alone brings the Connected and
            // StateChange events, and silence brings the time-out.
            default:
                break;
        }
        ASSERT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }, 5000));
        // The event can be seen while the user is still in the list, so pumping goes on until the
        // list is empty or the wait runs out.
        PumpUntil([&] { return UserCountOf(server.get()) == 0; });
        EXPECT_EQ(recorder.CountOf("Disconnected"), k.disconnected);
        EXPECT_FALSE(held);
        // Where the client closed its own side there is no close from the server to wait for.
        if (client.connected()) {
            EXPECT_TRUE(client.WaitClosed());
        }
        Client next(port);
        EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ") << "the server goes on serving";
    }
}

}  // namespace
}  // namespace ovt::test
