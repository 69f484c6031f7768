#include "net/connection.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "net/socket_transport.h"
#include "platform/sockets/socket_api.h"

namespace ovt::net {

namespace {

// The working area of a notification: taken from a per-thread pool while a
// read is handled, so that an idle connection holds none. A handler that pumps
// the loop again takes another one, so a line stays valid until its handler
// returns.
class WorkingBuffer {
  public:
    WorkingBuffer() {
        auto& pool = Pool();
        if (!pool.empty()) {
            block_ = std::move(pool.back());
            pool.pop_back();
        } else {
            block_.reset(new char[Connection::kWorkingBufferSize]);
        }
    }
    ~WorkingBuffer() {
        auto& pool = Pool();
        if (pool.size() >= 8) return;
        try {
            pool.push_back(std::move(block_));
        } catch (const std::bad_alloc&) {
            // The block goes back to the allocator instead.
        }
    }
    char* data() { return block_.get(); }

  private:
    // One pool per thread: the connections of a thread's servers share it,
    // and no lock is needed.
    static std::vector<std::unique_ptr<char[]>>& Pool() {
        thread_local std::vector<std::unique_ptr<char[]>> pool;
        return pool;
    }
    std::unique_ptr<char[]> block_;
};

// Of each line the buffer keeps its first bytes and, in one more byte, the
// last byte received for it: enough to cut it and to tell a CR before its LF.
constexpr uint32_t kKeptPerLine = Connection::kMaxLine + 2;

// The bound the header promises, for a client that never reads: the limit,
// the last block the line that passed it opened, one planned reply, and a
// receive buffer holding an unfinished line and the rest of one large read
// with its growth room.
static_assert(Connection::kMaxUnsent + SendQueue::kBlockBytes + Connection::kLargestPlannedReply +
                  kKeptPerLine + Connection::kMaxLargeRead + ReceiveBuffer::kGrowth <
              Connection::kMostHeld);
static_assert(Connection::kMostKeptReceiveBuffer + Connection::kMaxUnsent + SendQueue::kBlockBytes +
                  Connection::kLargestPlannedReply <
              Connection::kMostHeld);

int32_t AddWrapping(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

Connection::Connection(ConnectionOwner* owner)
    : owner_(owner), transport_(new SocketTransport(&handle)) {}

Connection::Connection(ConnectionOwner* owner, std::unique_ptr<Transport> transport)
    : owner_(owner), transport_(std::move(transport)) {}

Connection::~Connection() {
    queue_.Clear();
    if (!outputEnded_) transport_->Shutdown();
}

void Connection::EndOutput() {
    if (outputEnded_ || !queue_.empty() || nextTransport_ || handshaking_) return;
    outputEnded_ = true;
    transport_->Shutdown();
    platform::SocketShutdownSend(handle);
}

void Connection::SwitchTransport(std::unique_ptr<Transport> next) {
    nextTransport_ = std::move(next);
    CompleteSwitch();
}

void Connection::CompleteSwitch() {
    if (!nextTransport_ || !queue_.empty()) return;
    transport_ = std::move(nextTransport_);
    received_.Consume(received_.unconsumed());
    openLine_ = 0;
    octetsLeft_ = 0;
    handshaking_ = true;
    // Bytes of the new stream that came meanwhile raise no further notification.
    ReadAgainSoon();
}

bool Connection::AdvanceHandshake() {
    switch (transport_->Handshake()) {
        case IoStatus::Done:
            handshaking_ = false;
            WriteAgainSoon();
            return true;
        case IoStatus::WantRead:
        case IoStatus::WantWrite:
            return false;  // the socket's readiness brings the next step
        case IoStatus::Closed:
        case IoStatus::Vanished:
        case IoStatus::Failed:
            break;
    }
    handshaking_ = false;
    canSend_ = false;
    OnClose(platform::WSAECONNABORTED);  // the stream cannot be used: as if the peer had gone
    return false;
}

void Connection::ReadAgainSoon() {
    platform::PostMessage(window(), platform::WM_SOCKET_NOTIFY, static_cast<uintptr_t>(handle),
                          platform::WSAMAKESELECTREPLY(platform::FD_READ, 0));
}

void Connection::WriteAgainSoon() {
    platform::PostMessage(window(), platform::WM_SOCKET_NOTIFY, static_cast<uintptr_t>(handle),
                          platform::WSAMAKESELECTREPLY(platform::FD_WRITE, 0));
}

void Connection::ShutdownWhenSent() {
    shutdownWanted_ = true;
    nextTransport_.reset();
    ShutdownIfSent();
}

void Connection::ShutdownIfSent() {
    if (!shutdownWanted_ || !queue_.empty()) return;
    shutdownWanted_ = false;
    transport_->Shutdown();
}

void Connection::SendFailed() {
    canSend_ = false;
    queue_.Clear();
    if (sendFailed_) return;
    sendFailed_ = true;
    // The close is reported from the loop, not from inside whoever sent.
    platform::PostMessage(
        window(), platform::WM_SOCKET_NOTIFY, static_cast<uintptr_t>(handle),
        platform::WSAMAKESELECTREPLY(platform::FD_CLOSE, platform::WSAECONNRESET));
}

void Connection::DiscardInput() {
    discarding_ = true;
    received_.Release();
    openLine_ = 0;
    octetsLeft_ = 0;
}

void Connection::Abort() {
    DiscardInput();
    queue_.Clear();
    canSend_ = false;
    sendFailed_ = true;
    closeReported_ = true;
    if (handle != platform::INVALID_SOCKET) {
        platform::SocketClose(handle);
        handle = platform::INVALID_SOCKET;
    }
}

void Connection::QueueText(const char* text) {
    QueueBytes(text != nullptr ? std::string_view(text) : std::string_view());
}

void Connection::QueueBytes(std::string_view bytes) {
    if (sendFailed_) return;  // nothing will reach the peer any more
    queue_.Push(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void Connection::SendText(const char* text) {
    SendBytes(text != nullptr ? std::string_view(text) : std::string_view());
}

void Connection::SendBytes(std::string_view bytes) {
    // Write at once and queue only what the network does not take.
    if (corked_) {
        if (!bytes.empty()) QueueBytes(bytes);
        return;
    }
    if (canSend_ && !handshaking_ && queue_.empty() && !bytes.empty()) {
        const ByteRange whole{bytes.data(), bytes.size()};
        const IoResult r = transport_->Send(&whole, 1);
        bytes.remove_prefix(r.bytes);
        if (SendWent(r) && bytes.empty()) return;
    }
    if (bytes.empty() && canSend_ && queue_.empty()) return;
    QueueBytes(bytes);
    FlushQueue();
}

bool Connection::SendWent(const IoResult& r) {
    download_ = AddWrapping(download_, static_cast<int32_t>(r.bytes));
    if (r.status == IoStatus::Done) return true;
    if (EndsStream(r.status)) {
        SendFailed();
        return false;
    }
    canSend_ = false;  // until the readiness the transport waits for
    sendWaitsForRead_ = r.status == IoStatus::WantRead;
    return false;
}

void Connection::FlushQueue() {
    constexpr size_t kGather = 16;
    // During a handshake everything waits: the stream is not open yet.
    if (handshaking_) return;
    while (canSend_ && !queue_.empty()) {
        ByteRange parts[kGather];
        const size_t n = queue_.Gather(parts, kGather);
        if (n == 0) {
            queue_.Clear();  // only empty chunks were left
            break;
        }
        const IoResult r = transport_->Send(parts, n);
        queue_.Consume(r.bytes);
        if (!SendWent(r)) break;
    }
    ShutdownIfSent();
}

void Connection::AppendBounded(const char* bytes, int32_t count) {
    const char* p = bytes;
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
        const size_t segment = lf != nullptr ? static_cast<size_t>(lf - p) : left;
        const size_t room = openLine_ < kKeptPerLine ? kKeptPerLine - openLine_ : 0;
        const size_t take = segment < room ? segment : room;
        if (take > 0 && !received_.Append(p, static_cast<uint32_t>(take))) return;
        openLine_ += static_cast<uint32_t>(take);
        if (segment > take) received_.OverwriteLast(p[segment - 1]);
        if (lf == nullptr) break;
        if (!received_.Append("\n", 1)) return;
        openLine_ = 0;
        p = lf + 1;
        left -= segment + 1;
    }
}

void Connection::AppendRest(const char* bytes, size_t count) {
    if (count == 0 || !received_.Append(bytes, static_cast<uint32_t>(count))) return;
    const char* lf = static_cast<const char*>(memrchr(bytes, '\n', count));
    openLine_ = lf != nullptr ? static_cast<uint32_t>(bytes + count - (lf + 1))
                              : openLine_ + static_cast<uint32_t>(count);
}

bool Connection::HandOnBufferedOctets(char* area) {
    size_t n = received_.unconsumed();
    if (n > octetsLeft_) n = static_cast<size_t>(octetsLeft_);
    if (n > static_cast<size_t>(kMaxLine) + 1) n = static_cast<size_t>(kMaxLine) + 1;
    // Copied out first: a nested read may append to the buffer meanwhile.
    std::memcpy(area, received_.data(), n);
    received_.Consume(static_cast<uint32_t>(n));
    if (openLine_ > received_.unconsumed()) openLine_ = received_.unconsumed();
    octetsLeft_ -= n;
    return owner_->OctetsReceived(area, n, octetsLeft_ == 0, this);
}

bool Connection::ExtractLine(char* out, int32_t* length, bool* crlf) {
    const uint32_t available = received_.unconsumed();
    if (available == 0) return false;
    const char* data = received_.data();
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', available));
    if (lf == nullptr) return false;
    uint32_t i = static_cast<uint32_t>(lf - data);
    *crlf = i > 0 && data[i - 1] == '\r';
    uint32_t keep = *crlf ? i - 1 : i;
    lastLineWhole_ = keep <= static_cast<uint32_t>(kMaxLine);
    if (!lastLineWhole_) keep = kMaxLine;
    std::memcpy(out, data, keep);
    out[keep] = 0;
    received_.Consume(i + 1);
    *length = static_cast<int32_t>(strnlen(out, keep));
    if (static_cast<uint32_t>(*length) != keep) lastLineWhole_ = false;
    return true;
}

void Connection::ResumeInput() {
    if (!inputHeld_) return;
    inputHeld_ = false;
    ReadAgainSoon();  // the lines that waited, and the read notification they held back
}

bool Connection::TakeLineInPlace(char** next, char* end, char** line, int32_t* length, bool* crlf) {
    char* data = *next;
    const size_t available = static_cast<size_t>(end - data);
    char* lf = available > 0 ? static_cast<char*>(std::memchr(data, '\n', available)) : nullptr;
    if (lf == nullptr) return false;
    const uint32_t i = static_cast<uint32_t>(lf - data);
    *crlf = i > 0 && data[i - 1] == '\r';
    uint32_t keep = *crlf ? i - 1 : i;
    lastLineWhole_ = keep <= static_cast<uint32_t>(kMaxLine);
    if (!lastLineWhole_) keep = kMaxLine;
    data[keep] = 0;
    *length = static_cast<int32_t>(strnlen(data, keep));
    if (static_cast<uint32_t>(*length) != keep) lastLineWhole_ = false;
    *line = data;
    *next = lf + 1;
    return true;
}

void Connection::SpillInPlace() {
    if (inPlaceNext_ != nullptr && inPlaceNext_ < inPlaceEnd_) {
        AppendRest(inPlaceNext_, static_cast<size_t>(inPlaceEnd_ - inPlaceNext_));
    }
    inPlaceNext_ = inPlaceEnd_ = nullptr;
}

void Connection::OnRead(int32_t) {
    if (discarding_) {
        char drop[kMaxRead];
        if (handle != platform::INVALID_SOCKET) transport_->Receive(drop, sizeof(drop));
        return;
    }
    try {
        HandleRead();
    } catch (const std::bad_alloc&) {
        // No memory for this connection's read: it is closed, and its owner
        // hears of the end.
        Abort();
        closeReported_ = false;
        OnClose(platform::WSAENOBUFS);
    }
}

bool Connection::HoldsTooMuch() {
    // What a client that does not read its replies may hold, in the memory its
    // queued replies take; checked before every line. A pause lasts until
    // half of the limit is left.
    if (readPaused_ && queue_.allocated() <= kMaxUnsent / 2) readPaused_ = false;
    if (readPaused_) return true;
    if (queue_.allocated() <= kMaxUnsent) return false;
    readPaused_ = true;
    return true;
}

bool Connection::MayHandOn() {
    return !nextTransport_ && !discarding_ && !inputHeld_ && !HoldsTooMuch();
}

bool Connection::HandOnBufferedLines(char* lineArea) {
    int32_t length = 0;
    bool crlf = false;
    while (MayHandOn()) {
        if (octetsLeft_ > 0) {
            if (received_.unconsumed() == 0) break;
            if (!HandOnBufferedOctets(lineArea)) return false;
            continue;
        }
        if (!ExtractLine(lineArea, &length, &crlf)) break;
        if (!owner_->LineReceived(lineArea, length, crlf, this)) return false;
    }
    return true;
}

void Connection::HandleRead() {
    if (sendWaitsForRead_) {
        sendWaitsForRead_ = false;
        canSend_ = true;
        FlushQueue();
    }
    if (inputHeld_) return;  // ResumeInput reads again
    if (HoldsTooMuch()) {
        // A client that does not read its replies gets nothing more to answer:
        // its commands wait in the network (which stops it sending), and the
        // idle time-out ends it if it never reads. OnWrite reads again.
        return;
    }
    if (handshaking_ && !AdvanceHandshake()) return;
    WorkingBuffer work;
    // The end of the stream, or its failure, seen by this read. A plain
    // socket also brings it as a close notification; an encrypted stream can
    // end (close_notify, a broken record) while the socket stays open.
    bool streamEnded = false;
    // A read nested in the handling of an outer read's line: the outer
    // read's remaining bytes go first.
    SpillInPlace();
    char* received = work.data();
    char* lineArea = work.data() + kMaxLargeRead;
    char* next = received;
    char* end = received;
    ConnectionOwner* owner = owner_;
    owner->HoldForCallback();
    corked_ = true;
    // Lines that waited in the receive buffer (left by a pause or a hold) go
    // before anything more is read, and nothing is read while they still
    // wait: the buffer never holds more than an unfinished line and one read.
    bool goOn = HandOnBufferedLines(lineArea);
    // While a switch waits, what arrives belongs to the next transport.
    if (!nextTransport_ && !inputHeld_ && !readPaused_) {
        // Only received bytes count.
        const IoResult r = transport_->Receive(
            received, largeReads_ || octetsLeft_ > 0 ? kMaxLargeRead : kMaxRead);
        if (r.bytes > 0) {
            upload_ = AddWrapping(upload_, static_cast<int32_t>(r.bytes));
            end = received + r.bytes;
            if (received_.unconsumed() > 0 && octetsLeft_ > 0) {
                // Octets wait before them: everything goes behind them.
                AppendRest(next, r.bytes);
                next = end;
            } else if (received_.unconsumed() > 0) {
                // A line begun in an earlier read is finished in the receive buffer.
                const char* lf = static_cast<const char*>(std::memchr(next, '\n', r.bytes));
                const char* upTo = lf != nullptr ? lf + 1 : end;
                AppendBounded(next, static_cast<int32_t>(upTo - next));
                next = received + (upTo - received);
            }
        }
        readWaitsForWrite_ = r.status == IoStatus::WantWrite;
        streamEnded = EndsStream(r.status);
    }
    // The line a read finished in the receive buffer.
    goOn = goOn && HandOnBufferedLines(lineArea);
    // Then the lines and octets of this read where they lie.
    char* line = nullptr;
    int32_t length = 0;
    bool crlf = false;
    while (goOn && MayHandOn() && received_.unconsumed() == 0) {
        if (octetsLeft_ > 0) {
            if (next >= end) break;
            size_t n = static_cast<size_t>(end - next);
            if (n > octetsLeft_) n = static_cast<size_t>(octetsLeft_);
            const char* piece = next;
            next += n;
            octetsLeft_ -= n;
            inPlaceNext_ = next;
            inPlaceEnd_ = end;
            goOn = owner->OctetsReceived(piece, n, octetsLeft_ == 0, this);
        } else if (TakeLineInPlace(&next, end, &line, &length, &crlf)) {
            inPlaceNext_ = next;
            inPlaceEnd_ = end;
            goOn = owner->LineReceived(line, length, crlf, this);
        } else {
            break;
        }
        if (inPlaceNext_ == nullptr) next = end;  // a nested read took the rest
        inPlaceNext_ = inPlaceEnd_ = nullptr;
    }
    if (!nextTransport_ && !discarding_ && next < end) {
        // The unfinished line waits for the next read; bytes left by a stop wait as before.
        AppendRest(next, static_cast<size_t>(end - next));
    }
    if (goOn) HandOnBufferedLines(lineArea);
    corked_ = false;
    FlushQueue();  // the replies of this read, together
    // A read whose replies passed the limit stopped; if the network took
    // them, its remaining lines go on from the next turn of the loop.
    ResumeIfDrained();
    // A buffer that grew for the rest of a large read is not kept once empty.
    if (received_.unconsumed() == 0 && received_.capacity() > kMostKeptReceiveBuffer) {
        received_.Release();
    }
    CompleteSwitch();
    if (streamEnded) {
        OnClose(0);
    } else if (transport_->HasBufferedInput()) {
        ReadAgainSoon();
    }
    owner->ReleaseAfterCallback();  // may destroy this connection
}

void Connection::ResumeIfDrained() {
    if (!readPaused_) return;
    if (queue_.empty()) queue_.ReleaseStorage();
    if (queue_.allocated() > kMaxUnsent / 2) return;
    readPaused_ = false;
    ReadAgainSoon();  // the read notification the pause left unanswered
}

void Connection::OnWrite(int32_t error) {
    if (sendFailed_) return;
    canSend_ = true;
    sendWaitsForRead_ = false;
    if (readWaitsForWrite_) {
        readWaitsForWrite_ = false;
        ReadAgainSoon();
    }
    if (handshaking_) {
        if (!AdvanceHandshake()) return;
        ReadAgainSoon();  // input may wait now that the stream is open
    }
    FlushQueue();
    CompleteSwitch();
    // A write notification comes after the greeting and after a send the
    // network did not take whole: an idle connection keeps no queue entries.
    if (queue_.empty()) queue_.ReleaseStorage();
    ResumeIfDrained();
    if (!canSend_) return;
    ConnectionOwner* owner = owner_;
    owner->HoldForCallback();
    owner->SendCompleted(error, this);
    owner->ReleaseAfterCallback();
}

void Connection::OnClose(int32_t error) {
    if (closeReported_) return;
    closeReported_ = true;
    ConnectionOwner* owner = owner_;
    owner->HoldForCallback();
    owner->ConnectionClosed(error, this);
    owner->ReleaseAfterCallback();
}

void Connection::OnTimer(uint32_t id) {
    ConnectionOwner* owner = owner_;
    owner->HoldForCallback();
    owner->TimerFired(id, this);
    owner->ReleaseAfterCallback();
}

}  // namespace ovt::net
