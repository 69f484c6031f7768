// The thread's message loop.
//
// Socket readiness and timers reach the component as notifications that the
// loop of the thread that made the sockets dispatches, one at a time, in
// order. A host drives the loop with one of these:
//   - RunMessageLoop() until PostQuitMessage() is called;
//   - PumpMessages(timeout) from a loop of its own;
//   - GetMessageLoopDescriptor() to wait in its own poll/epoll set, calling
//     PumpMessages(0) whenever the descriptor is readable.
// Other threads reach a loop through a handle (GetMessageLoopHandle): what
// they post runs on the loop's thread, in order, among its notifications.
#pragma once

#include "ovt/types.h"

// Dispatches what is ready; when nothing is, waits at most `timeout_ms`
// milliseconds (negative: without limit) for something to become ready and
// dispatches that. Returns the number of notifications dispatched, or -1 when
// a quit request was posted (the request is then consumed).
int32_t PumpMessages(int32_t timeout_ms);

// Dispatches until PostQuitMessage is called; returns its exit code.
int32_t RunMessageLoop();

// Asks the loop of the calling thread to stop. Safe to call from a signal
// handler that runs on the loop's thread.
void PostQuitMessage(int32_t exitCode);

// A descriptor that is readable while the loop has work to dispatch.
int GetMessageLoopDescriptor();

// A counted handle on one thread's loop, which any thread may post work to.
struct MessageLoopHandle;

// A handle on the calling thread's loop (made on first use); null when the
// loop cannot be made. Each handle is released once, from any thread.
MessageLoopHandle* GetMessageLoopHandle();
void ReleaseMessageLoopHandle(MessageLoopHandle* loop);

// From any thread: queues `work` for the loop's thread, after everything
// posted to that loop before it. `work` is called exactly once: with `run`
// true on the loop's thread as the loop is pumped, or with `run` false when
// it cannot run, so that the context can be freed: before this returns false
// when the loop has already ended, or on the loop's thread as the loop ends.
// With a null loop or work it returns false and calls nothing.
bool PostToMessageLoop(MessageLoopHandle* loop, void (*work)(void* context, bool run),
                       void* context);
