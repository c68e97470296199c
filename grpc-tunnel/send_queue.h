// The one send path of a tunnel. Every frame the robot sends (response
// headers, message chunks, closes, refusals, the half-close) goes through a
// SendQueue: frames are queued in order under a short lock, and one thread
// at a time takes them out and writes them to the transport with no lock
// held, so a slow or stalled cloud holds up the thread that writes and never
// the code that queues.
//
// Who writes: a handler thread that queues frames while nobody writes
// writes them itself at once (a small call's headers, message and close
// leave in one transport write, with no hand-off to another thread). The
// receive loop does the same only for a small reply to an idle tunnel (at
// most kInlineWriteBytes waiting, nobody writing), and then for one batch:
// handing a small reply to another thread costs more than writing it, and
// gRPC wakes the thread that polls (the receive loop) for every write made
// by another thread anyway. Frames queued by the receive loop otherwise, or
// left after a handler thread has written for a while, are written by the
// queue's writer thread.
// Frames queued together that follow each other at once are written with a
// hint that lets the transport send them in one write.
//
// Memory: once more than `soft_limit` bytes wait, whoever is about to queue
// more waits for room first (WaitForRoom): a handler thread before each
// slice of a message (a large message is queued a slice at a time, never
// whole), the receive loop before it opens a call or runs a handler itself.
// What waits is so bounded by the soft limit and one slice per producer;
// the frames that need no room (a call's close, a refusal) are one per call.
// A small reply the receive loop writes itself can hold it only while the
// transport's own buffers are full (the link is saturated or the cloud
// stopped reading); Stuck reports such a write like any other.
//
// The cloud does not read: when frames have waited `stall_limit` without a
// single write finishing, the queue fails with ResourceExhausted and the
// tunnel's call is cancelled, which ends a stuck write and the tunnel. The
// writer thread watches this while another thread writes, and so does every
// wait for room. It is a matter of time, not of bytes: a slow link whose writes
// keep finishing, however large the reply, never fails it.
//
// Threads: every public function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "base/sync.h"
#include "grpc-tunnel/task_runner.h"
#include "grpc-tunnel/tunnel_client.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel {

class SendQueue {
 public:
  // A frame to send. When `dropped` is given and set by the time the frame's
  // turn comes, the frame is not sent (a cancelled call's unsent chunks).
  // `before_write`, when given, runs on the writing thread just before the
  // frame is written, with no lock held, and may still change the frame (a
  // call leaves the table of live calls as its close goes out, so the cloud
  // never sees the close before the ID is free again; a close whose call was
  // cancelled meanwhile says so).
  struct Item {
    wire::OutFrame frame;
    std::shared_ptr<const std::atomic<bool>> dropped = nullptr;
    std::function<void(wire::OutFrame*)> before_write = nullptr;
  };

  // What Push asks of its caller.
  struct Pushed {
    Error error;         // the frames were not queued
    bool write = false;  // nobody writes: the caller must call WriteQueued
  };

  static constexpr size_t kDefaultSoftLimit = 4 << 20;
  // Long enough for any link that moves at all (one 16 KiB frame in 30 s is
  // 4.4 kbit/s), and shorter than the unit's watchdog takes to restart an
  // agent whose tunnel is stuck (Stuck after 15 s, then 30 s without a
  // ping), so the agent reconnects on its own first.
  static constexpr std::chrono::seconds kDefaultStallLimit{30};
  // The most of one message queued at once: 64 frames. A larger message
  // goes a slice at a time, its producer waiting for room before each.
  static constexpr size_t kSliceBytes = 1 << 20;
  // The most the receive loop writes itself (Mode::kWriteIfIdle): a small
  // reply's frames, far below any transport buffer.
  static constexpr size_t kInlineWriteBytes = 32 << 10;

  // Starts the writer thread. Check ok() after construction.
  // `release_memory` runs on the writer thread after a burst of writes
  // (at least 1 MiB, handler threads' writes included) followed by a second
  // without one; it gives the memory the burst took back to the system.
  SendQueue(std::shared_ptr<ReverseTunnelClientStream> transport,
            size_t soft_limit = kDefaultSoftLimit,
            std::chrono::steady_clock::duration stall_limit = kDefaultStallLimit,
            std::function<void()> release_memory = ReleaseFreeMemory);
  // Stops and joins the writer thread (Shutdown).
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // False when the writer thread could not be started (the system refused
  // a thread): the queue then refuses every frame.
  bool ok() const { return writer_.joinable(); }

  // Before queuing more: waits while more than the soft limit waits and
  // another thread is writing. Returns the end of `cancel` (the call's or
  // the tunnel's cancellation) or of the queue as an error; fails the queue
  // (ResourceExhausted, the tunnel ends) when no write finishes for the
  // stall limit meanwhile.
  Error WaitForRoom(const std::shared_ptr<CancelState>& cancel) EXCLUDES(mu_);

  // How a Push gets its frames written.
  enum class Mode {
    // Handler threads: when nobody writes, the caller writes (Push says so).
    kWrite,
    // The caller queues more at once and writes with that Push: nobody is
    // asked to write yet (a unary response, before its close).
    kHold,
    // Stop, which never writes: the writer thread writes when nobody else
    // does.
    kWake,
    // The receive loop: like kWrite when nobody writes and at most
    // kInlineWriteBytes wait, these frames included; like kWake otherwise.
    kWriteIfIdle,
  };

  // Queues `items` in order, after everything queued before; never waits.
  // The end-of-stream error after CloseSend, or the queue's failure once it
  // has failed.
  Pushed Push(std::vector<Item> items, Mode mode) EXCLUDES(mu_);

  // Writes queued frames on this thread until the queue is empty (or hands
  // the rest to the writer thread after a while; after one batch for
  // kWriteIfIdle). Call only when Push said so, with the mode given to Push.
  // Blocks on the transport; takes no lock while it does.
  void WriteQueued(Mode mode = Mode::kWrite) EXCLUDES(mu_);

  // Queues the half-close after the frames queued so far; every later Push
  // fails with end-of-stream. Never writes or blocks itself. A second call
  // does nothing and returns the first call's result.
  Error CloseSend() EXCLUDES(mu_);

  // Whether more than the soft limit waits to be sent: what may queue more
  // without waiting for room (the receive loop) should hold back.
  bool Congested() EXCLUDES(mu_);

  // The error that failed the queue (the cloud did not read, or a write
  // failed), or none.
  Error Failure() EXCLUDES(mu_);

  // Whether frames have been waiting since more than `limit` ago without a
  // single write finishing: the tunnel no longer moves. Never blocks.
  bool Stuck(std::chrono::steady_clock::duration limit) EXCLUDES(mu_);

  // Drops what is queued, refuses every later Push and joins the writer
  // thread. Writes in progress on other threads end with the transport
  // (whose call is over or cancelled by then). Idempotent.
  void Shutdown() EXCLUDES(mu_);

 private:
  // One queued entry: a frame, or the half-close.
  struct Entry {
    Item item;
    bool half_close = false;
  };

  void WriterLoop() EXCLUDES(mu_);
  // Writes batches of about `batch_limit` bytes at most (the frame that
  // crosses it goes too) until the queue is empty; `rounds` bounds a
  // handler thread's turn (0: no bound).
  void Drain(int rounds, size_t batch_limit) EXCLUDES(mu_);
  // Stops all writing: drops the queue, wakes every waiter.
  void Fail(Error why) REQUIRES(mu_);
  // The failure for frames that have waited the stall limit without a
  // write finishing, or none.
  Error StalledLocked() REQUIRES(mu_);
  // Marks a finished write (or an empty queue): the tunnel moves.
  void NoteProgress();
  std::chrono::steady_clock::time_point LastProgress() const;

  const std::shared_ptr<ReverseTunnelClientStream> transport_;
  const size_t soft_limit_;
  const std::chrono::steady_clock::duration stall_limit_;
  const std::function<void()> release_memory_;

  base::Mutex mu_;
  base::CondVar room_;         // signalled when queued bytes drop or the queue fails
  base::CondVar writer_wake_;  // signalled for the writer thread
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;          // queued and being written
  bool writing_ GUARDED_BY(mu_) = false;      // a thread owns the writing
  bool handed_over_ GUARDED_BY(mu_) = false;  // the writer thread should take it
  bool closed_ GUARDED_BY(mu_) = false;       // CloseSend was called
  bool failed_ GUARDED_BY(mu_) = false;       // nothing more is written
  Error failure_ GUARDED_BY(mu_);             // why, when it was not a Shutdown
  bool stopping_ GUARDED_BY(mu_) = false;     // the writer thread should end
  size_t written_since_release_ GUARDED_BY(mu_) = 0;
  // When a write last finished, or the queue was last found empty (steady
  // clock, nanoseconds): set by the writing thread after every frame, with
  // no lock, so a slow link shows progress frame by frame.
  std::atomic<int64_t> last_progress_ns_;

  std::thread writer_;
};

}  // namespace robotagent::grpctunnel
