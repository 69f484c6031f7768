// The server's listening socket: FD_ACCEPT runs the owner's AcceptClient;
// every other notification, FD_CLOSE included, is ignored.
#pragma once

#include "net/async_socket.h"

namespace ovt::net {

class ListenSocket;

class ListenSocketOwner {
  public:
    virtual void AcceptClient(int32_t error, ListenSocket* socket) = 0;

  protected:
    ~ListenSocketOwner() = default;
};

class ListenSocket final : public AsyncSocket {
  public:
    explicit ListenSocket(ListenSocketOwner* owner) : owner_(owner) {}
    void OnAccept(int32_t error) override { owner_->AcceptClient(error, this); }

  private:
    ListenSocketOwner* owner_;  // plain back-reference
};

}  // namespace ovt::net
