// The completion queues the cloud peer's I/O threads take events from, for
// a server of the same process that wants its calls' events on the same
// threads as the tunnels they go through (CloudPeer::io_queues).
//
// A call forwarded into a tunnel moves each message between two gRPC calls:
// when both calls' operations complete on one queue, the thread that reads
// one call's message also starts the other call's write, and no event waits
// for another thread to wake up.
#pragma once

#include <grpcpp/completion_queue.h>

#include "base/sync.h"

namespace robotagent::cloud {

// What an I/O thread takes from its completion queue: every tag that the
// queue's Next returns is one of these (an operation started through
// gRPC's core API gets it from its own tag's FinalizeResult). Complete runs on the
// I/O thread, must not block, and may start further operations.
class CompletionTag {
 public:
  virtual void Complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

// A tag that hands its event to its owner: Owner::OnEvent(event, ok), which
// the owner may keep private by befriending EventTag<Owner, Event>.
template <typename Owner, typename Event>
class EventTag final : public CompletionTag {
 public:
  EventTag(Owner* owner, Event event) : owner_(owner), event_(event) {}
  void Complete(bool ok) override { owner_->OnEvent(event_, ok); }

 private:
  Owner* const owner_;
  const Event event_;
};

// Runs the events of `queue`, each tag a CompletionTag, until the queue is
// shut down and drained.
inline void RunQueue(grpc::CompletionQueue* queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->Complete(ok);
}

// Guards one completion queue against operations started after its
// shutdown, which gRPC answers by aborting the process: the peer closes the
// gate before it shuts the queue down, and every operation on the queue
// starts inside Pass. Events of operations started before still arrive,
// and with them the end of every call (so every reactor still goes).
class QueueGate {
 public:
  // Runs `start`, which begins one operation on the queue, unless the gate
  // is closed; false when it is. `start` must not block.
  template <typename Start>
  bool Pass(Start&& start) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    start();
    return true;
  }
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
  }

 private:
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One of the peer's queues: operations go onto `queue` through `gate`, each
// with a CompletionTag, whose Complete then runs on the queue's I/O thread.
// A queue's events keep coming until the peer's Shutdown, which waits for
// every operation started on it: a server whose calls use it shuts down
// before the peer does.
struct IoQueue {
  grpc::CompletionQueue* queue = nullptr;
  QueueGate* gate = nullptr;
};

}  // namespace robotagent::cloud
