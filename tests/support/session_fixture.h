// A started server with a recording sink attached, for session tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/smtp_test_support.h"

namespace ovt::test {

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = StartServer(&port);
        ASSERT_TRUE(server);
        server->put_MyHostname(Bstr(u"mail.test").get());
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    }
    void TearDown() override {
        recorder.Detach();
        if (server) server->Stop();
    }

    // A client that has read its greeting (and whose greeting has gone out,
    // so that the session is in StateLoggedIn).
    std::unique_ptr<Client> Connect() {
        auto client = std::make_unique<Client>(port);
        EXPECT_TRUE(client->connected());
        greeting = client->ReadReply();
        PumpUntil([&] { return recorder.Has("StateChange 2 1"); }, 2000);
        return client;
    }

    // A client past EHLO (or HELO).
    std::unique_ptr<Client> ConnectAndGreet(const char* hello = "EHLO client.test") {
        auto client = Connect();
        client->Command(hello);
        return client;
    }

    // The first user in Users.
    ComPtr<ISmtpUser> FirstUser() {
        ComPtr<ISmtpUsers> users;
        server->get_Users(users.put());
        ComPtr<ISmtpUser> user;
        users->get_Item(0, user.put());
        return user;
    }
    SHORT UserCount() {
        ComPtr<ISmtpUsers> users;
        server->get_Users(users.put());
        SHORT n = -1;
        users->get_Count(&n);
        return n;
    }

    ComPtr<IovtSmtpServer> server;
    LONG port = 0;
    Recorder recorder;
    std::string greeting;
};

}  // namespace ovt::test
