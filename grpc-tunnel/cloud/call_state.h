// Internal to the cloud end: the state of one tunnelled call, which the
// tunnel's reader fills and the TunnelCall handle reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "grpc-tunnel/cloud/tunnel_call.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {

// What one robot frame did to a call, for its observer; handed out by
// Deliver and End so the observer runs with no lock held.
struct CallEvents {
  // The call's observer while there is an event for it: with the end, the
  // call's last reference to it, so the observer goes once it has seen
  // the close (it may hold the call, which holds the state).
  std::shared_ptr<CallObserver> observer;
  std::optional<Metadata> headers;
  std::optional<std::string> message;
  std::optional<CallEnd> end;
  // The call took more than it may hold: the tunnel forgets it and cancels
  // it on the robot (end is set).
  bool over_limit = false;

  // Hands the events to the observer, in order; nothing without one.
  void Dispatch();
};

// The bytes of a robot's frames that one tunnel holds (messages being
// reassembled, messages not yet read, frames waiting for Recv, stray
// frames), against the tunnel's budget; shared by the tunnel and its calls'
// states. Any thread.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t limit) : limit_(limit) {}
  // Counts `n` more bytes unless that would take the total past the limit;
  // false (nothing counted) then.
  bool TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Counts `n` more bytes whatever the total (frames that wait while the
  // tunnel stops reading, and the few stray frames kept).
  void Take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  bool over() const { return used() > limit_; }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct TunnelCall::State {
  // Frame-rule breaches recorded per call; past these only their number
  // grows, so a robot that breaks the rules frame after frame costs nothing.
  static constexpr std::size_t kViolationLimit = 16;

  State(int64_t id, std::string method_name, std::shared_ptr<CallObserver> call_observer,
        std::size_t limit, std::shared_ptr<HeldBytes> held_by_tunnel)
      : stream_id(id),
        method(std::move(method_name)),
        observed(call_observer != nullptr),
        buffer_limit(limit),
        tunnel_held(std::move(held_by_tunnel)),
        observer(std::move(call_observer)) {}
  // Gives back to the tunnel what the call still holds.
  ~State();

  // Takes one robot frame of this call. The tunnel's reader only, one frame
  // at a time.
  CallEvents Deliver(tunnelpb::ServerToClient& frame) EXCLUDES(mu);
  void DeliverLocked(tunnelpb::ServerToClient& frame, CallEvents* events) REQUIRES(mu);
  // Ends the call without a close_stream from the robot, unless it has
  // ended already (then the events are empty).
  CallEvents End(const grpc::Status& status) EXCLUDES(mu);
  // Takes the message the assembler completed: to the observer's events, or
  // to the queue for ReadMessage.
  void CompleteLocked(CallEvents* events) REQUIRES(mu);
  // Gives `events` the observer when they hold anything; with the end, the
  // state lets go of it.
  void AddressLocked(CallEvents* events) REQUIRES(mu);
  // Ends the call for holding more than it may: `why` says which limit. The
  // tunnel then forgets the call and cancels it on the robot.
  void OverLimitLocked(CallEvents* events, std::string why) REQUIRES(mu);
  // Drops the message being reassembled, and gives back what it held.
  void DropPartialLocked() REQUIRES(mu);
  void ViolationLocked(std::string violation) REQUIRES(mu);

  const int64_t stream_id;
  const std::string method;
  // The call has an observer; without one the events wait for the blocking
  // waits.
  const bool observed;
  // Bytes of response messages this call may hold at once: the one being
  // reassembled plus, without an observer, those not yet read.
  const std::size_t buffer_limit;
  // What the whole tunnel holds; every byte this call holds counts there too.
  const std::shared_ptr<HeldBytes> tunnel_held;

  mutable base::Mutex mu;
  // Null without one, and once the end is handed out: an observer commonly
  // holds its TunnelCall, which holds this state, so keeping it past the
  // end would keep both (and the tunnel) for ever.
  std::shared_ptr<CallObserver> observer GUARDED_BY(mu);
  base::CondVar cv;                                // signalled on a change a waiter below waits for
  std::optional<Metadata> headers GUARDED_BY(mu);  // without an observer
  // Complete, not yet read; kept in the parts they came in until read.
  std::deque<grpctunnel::wire::MessageChunks> messages GUARDED_BY(mu);
  std::size_t queued_bytes GUARDED_BY(mu) = 0;  // their total size
  grpctunnel::wire::MessageAssembler assembler GUARDED_BY(mu);
  std::size_t partial_bytes GUARDED_BY(mu) = 0;  // what the assembler holds
  bool headers_seen GUARDED_BY(mu) = false;
  std::optional<CallEnd> end GUARDED_BY(mu);
  std::vector<std::string> violations GUARDED_BY(mu);  // the first kViolationLimit
  std::size_t unrecorded_violations GUARDED_BY(mu) = 0;
  // Threads in WaitHeaders, ReadMessage and WaitClose: a change is signalled
  // only when someone waits for it.
  int header_waiters GUARDED_BY(mu) = 0;
  int message_waiters GUARDED_BY(mu) = 0;
  int close_waiters GUARDED_BY(mu) = 0;
};

}  // namespace robotagent::cloud
