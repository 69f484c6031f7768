// One client's connection: assembles received bytes into lines for the
// session (or hands on a counted run of them as they are, when the session
// asks for octets), carries the session's replies back in order, and counts
// bytes. It knows nothing of SMTP.
//
// Below it is a Transport (the plain socket unless another is switched in);
// above it is its owner. Back-pressure lives here: replies are written at once
// and only what the transport does not take is queued; while the queue takes
// more than kMaxUnsent bytes of memory, the connection handles no further line
// and reads nothing more, until half of that is left.
//
// What a client that never reads makes its connection hold is so bounded by
// kMostHeld: the limit, the replies of the one line that passed it (a host
// answer of up to 1 MiB), and the receive buffer, which holds at most an
// unfinished line and the rest of one read (lines that wait there are handed
// on before anything more is read). A line's replies are always queued whole,
// so a host answer larger than that is held whole, plus the limit: the
// connection then handles no further line until the client has taken most of
// it, and holds no more however many such lines the client sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "net/async_socket.h"
#include "net/receive_buffer.h"
#include "net/send_queue.h"
#include "net/transport.h"

namespace ovt::net {

class Connection;

// What the connection needs of its owner (the session). Each call comes from
// inside a notification; the connection holds the owner across it.
class ConnectionOwner {
  public:
    // One complete line, NUL-terminated, writable in place, valid until the
    // call returns; `length` counts its bytes up to the first NUL. `crlf`
    // tells whether it was ended by CR LF (rather than a bare LF). True to go
    // on with the next line.
    virtual bool LineReceived(char* line, int32_t length, bool crlf, Connection* connection) = 0;
    // A piece of the octets asked for with TakeOctets, exactly as received,
    // valid until the call returns; `last` is true for the piece that
    // completes the count. True to go on.
    virtual bool OctetsReceived(const char* data, size_t length, bool last,
                                Connection* connection) = 0;
    virtual void SendCompleted(int32_t error, Connection* connection) = 0;
    virtual void ConnectionClosed(int32_t error, Connection* connection) = 0;
    virtual void TimerFired(uint32_t id, Connection* connection) = 0;
    // A counted hold on the owner (and so on this connection) across a callback.
    virtual void HoldForCallback() = 0;
    virtual void ReleaseAfterCallback() = 0;

  protected:
    ~ConnectionOwner() = default;
};

class Connection final : public AsyncSocket {
  public:
    static constexpr int32_t kMaxRead = 16384;
    // A read while large input is expected (a message's data).
    static constexpr int32_t kMaxLargeRead = 262144;
    static constexpr int32_t kMaxLine = 32700;
    // The received bytes of one read, then room for one line taken from the
    // receive buffer (with its NUL).
    static constexpr size_t kWorkingBufferSize = kMaxLargeRead + kMaxLine + 1;
    // Replies a client may leave unread (in the memory they take) before its
    // further commands wait in the network; reading resumes once half of that
    // is left.
    static constexpr size_t kMaxUnsent = 128 * 1024;
    // The most a client that never reads makes its connection hold (queued
    // replies and the receive buffer) while no line of it brings more than
    // kLargestPlannedReply bytes of replies.
    static constexpr size_t kMostHeld = 1536 * 1024;
    static constexpr size_t kLargestPlannedReply = 1024 * 1024;
    // A receive buffer larger than this (grown for the rest of a large read)
    // is given back once it is empty.
    static constexpr uint32_t kMostKeptReceiveBuffer = 128 * 1024;

    // The connection reads and writes `handle` through a plain transport.
    explicit Connection(ConnectionOwner* owner);
    // The connection over another transport from the start.
    Connection(ConnectionOwner* owner, std::unique_ptr<Transport> transport);
    ~Connection() override;

    // Replaces the transport once the replies queued so far have gone through
    // the current one. From this call on no further received line is handed
    // on; the bytes received through the old transport and not yet handed on
    // are dropped when the switch takes place, and the new transport's
    // handshake runs before anything more is read.
    void SwitchTransport(std::unique_ptr<Transport> next);
    // A new transport's handshake is under way: nothing has been read through it.
    bool handshaking() const { return handshaking_ || nextTransport_ != nullptr; }
    // Ends the stream in order (Transport::Shutdown) once the replies queued
    // so far have gone; a switch still waiting is dropped.
    void ShutdownWhenSent();

    // Appends a copy of `text` (up to its NUL) to the send queue; sends nothing.
    void QueueText(const char* text);
    void QueueBytes(std::string_view bytes);
    // QueueText, then FlushQueue.
    void SendText(const char* text);
    void SendBytes(std::string_view bytes);
    // Sends queued chunks while sending may proceed, several at a time; while
    // a new transport's handshake runs, replies wait in the queue.
    void FlushQueue();
    // From now on nothing more is handed on: what arrives is read and dropped,
    // and what was received and not yet handed on is dropped now.
    void DiscardInput();
    // Closes the socket now: unsent replies and unread input are dropped, and
    // no notification comes any more.
    void Abort();

    // While input is held, no further line is handed on and nothing more is
    // read: what the client sends waits, in the receive buffer or in the
    // network. Resuming hands on the waiting lines from the next turn of the
    // loop.
    void HoldInput() { inputHeld_ = true; }
    void ResumeInput();
    // The next `count` bytes after the line being handled (or after the
    // octets asked for before, if some are still to come) are octets, not
    // lines: they go to the owner through OctetsReceived in pieces as they
    // arrive, unchanged, without any line assembly; then lines again. While
    // octets are to come, reads are large (kMaxLargeRead).
    void TakeOctets(uint64_t count) { octetsLeft_ += count; }
    uint64_t octets_left() const { return octetsLeft_; }
    // Ends the stream towards the client once every queued reply has gone,
    // so that it reads the end after them even if the socket is later closed
    // with its input unread. Nothing when replies still wait.
    void EndOutput();

    int32_t upload_count() const { return upload_; }
    int32_t download_count() const { return download_; }
    void set_upload_count(int32_t value) { upload_ = value; }
    void set_download_count(int32_t value) { download_ = value; }
    bool can_send() const { return canSend_; }
    const ReceiveBuffer& receive_buffer() const { return received_; }
    size_t unsent_bytes() const { return queue_.bytes(); }
    // The memory its unsent replies take.
    size_t unsent_allocated() const { return queue_.allocated(); }
    // Whether reading waits for the client to take its replies.
    bool reading_paused() const { return readPaused_; }
    // Whether the line last handed on arrived whole: not cut to kMaxLine and
    // without a NUL byte.
    bool last_line_whole() const { return lastLineWhole_; }
    // Whether reads may take up to kMaxLargeRead bytes at once (set while a
    // message's data comes; otherwise kMaxRead, which bounds the replies one
    // read of pipelined commands can bring).
    void set_large_reads(bool large) { largeReads_ = large; }

    void OnRead(int32_t error) override;
    void OnWrite(int32_t error) override;
    void OnClose(int32_t error) override;
    void OnTimer(uint32_t id) override;

  private:
    // Counts what a send took; false (and no sending until the readiness the
    // transport waits for) when it could not take everything it was offered.
    bool SendWent(const IoResult& r);
    // Takes a pending transport when nothing is left to send through the old one.
    void CompleteSwitch();
    // Runs the handshake of a new transport; true when it is done.
    bool AdvanceHandshake();
    // The read notification that the socket's readiness will not bring.
    void ReadAgainSoon();
    // The write notification after a handshake: what waited in the queue
    // leaves, and the owner hears that sending has completed.
    void WriteAgainSoon();
    // Shuts the transport down when ShutdownWhenSent asked for it and nothing is queued.
    void ShutdownIfSent();
    // Appends received bytes, keeping of every line only what line extraction
    // can hand on, so that a run without LF cannot grow memory without bound.
    void AppendBounded(const char* bytes, int32_t count);
    // Appends what is left of one read, exactly (it may hold octets), and
    // notes the unfinished line at its end; what a later read adds to that
    // line is bounded again.
    void AppendRest(const char* bytes, size_t count);
    // Hands on waiting octets from the receive buffer, in pieces that fit
    // `area` (kMaxLine + 1 bytes); false once the owner has stopped.
    bool HandOnBufferedOctets(char* area);
    // Extracts the next line into `out` (NUL-terminated); false when there is none.
    bool ExtractLine(char* out, int32_t* length, bool* crlf);
    // The next complete line of [*next, end) in place: cut and NUL-ended as
    // ExtractLine would; false when no LF is left.
    bool TakeLineInPlace(char** next, char* end, char** line, int32_t* length, bool* crlf);
    // Moves the bytes still waiting in place to the receive buffer.
    void SpillInPlace();
    // A send failed (the peer reset the connection or is gone): what waits is
    // dropped and the close notification follows from the loop.
    void SendFailed();
    void HandleRead();
    // Whether a further line may be handed on now: no transport switch waits,
    // input is neither dropped nor held, and the unsent replies are within
    // their bound (see HoldsTooMuch).
    bool MayHandOn();
    // Hands on the complete lines waiting in the receive buffer while lines
    // may be handed on; false once the owner has stopped.
    bool HandOnBufferedLines(char* lineArea);
    // Pauses reading when the unsent replies take more than kMaxUnsent.
    bool HoldsTooMuch();
    // Ends a pause once the unsent replies take half of kMaxUnsent or less,
    // and reads again from the next turn of the loop.
    void ResumeIfDrained();

    ConnectionOwner* owner_;  // plain back-reference; the owner outlives the connection
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Transport> nextTransport_;  // waits for the queue to empty
    bool handshaking_ = false;
    bool shutdownWanted_ = false;
    bool closeReported_ = false;  // the owner hears of the end once
    // The transport's last call waited for the other readiness: a read for
    // writability, a send for readability.
    bool readWaitsForWrite_ = false;
    bool sendWaitsForRead_ = false;
    SendQueue queue_;
    bool canSend_ = false;
    ReceiveBuffer received_;
    int32_t upload_ = 0;
    int32_t download_ = 0;
    // Bytes of the current unterminated line held in the receive buffer.
    uint32_t openLine_ = 0;
    // While the lines of one read are handled, replies are collected and leave
    // together, in one system call, when the read's lines are done.
    bool corked_ = false;
    // Reading waits for the client to take its replies.
    bool readPaused_ = false;
    bool lastLineWhole_ = true;
    bool largeReads_ = false;
    // Octets still to be handed on as they are (TakeOctets).
    uint64_t octetsLeft_ = 0;
    // The bytes of the read being handled that are not lines yet, while they
    // are handled in place; a read nested inside a line's handling moves them
    // to the receive buffer first, so that lines keep their order.
    const char* inPlaceNext_ = nullptr;
    const char* inPlaceEnd_ = nullptr;
    bool discarding_ = false;
    bool sendFailed_ = false;
    // Reading and line hand-over wait for the owner (HoldInput).
    bool inputHeld_ = false;
    bool outputEnded_ = false;
};

}  // namespace ovt::net
