// Work that other threads hand to one thread's message loop.
//
// Any thread may Post to a loop's RemotePosts while it holds a reference to
// them; the loop's thread runs the posted work in the order it was posted,
// each piece as one notification among the loop's others (so a nested pump
// runs it too, and a host that waits on the loop's descriptor sees it
// readable). The references outlive the loop: once its thread has ended it,
// Post refuses, and what was still queued is destroyed with the loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/loop/wake_signal.h"

namespace ovt::platform {

class RemotePosts {
  public:
    using Work = std::function<void()>;

    RemotePosts() = default;
    RemotePosts(const RemotePosts&) = delete;
    RemotePosts& operator=(const RemotePosts&) = delete;

    // From any thread. False when the loop is gone: `work` is then destroyed
    // on the caller's thread without running.
    bool Post(Work work);

    // The loop's side.
    bool Open() { return wake_.Open(); }
    int descriptor() const { return wake_.descriptor(); }
    // Appends what was posted since the last call to `out`, in order.
    void TakeInto(std::vector<Work>& out);
    // From now on Post refuses; hands back what was still queued.
    std::vector<Work> Close();

  private:
    WakeSignal wake_;
    std::mutex lock_;
    std::vector<Work> posted_;
    bool closed_ = false;
};

using RemotePostsRef = std::shared_ptr<RemotePosts>;

// The way into the calling thread's loop (made with the loop on first use);
// null when the loop cannot be made.
RemotePostsRef ThreadRemotePosts();

}  // namespace ovt::platform
