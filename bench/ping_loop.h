// Pings through a tunnel with no thread per call in flight: each call's
// close, seen on the cloud peer's I/O thread, checks its echo and starts the
// next call there. What the process spends is then the cloud's end itself
// (and the small check), not the wake-ups of callers blocked in UnaryCall,
// which is what the load of "all" pays per call like a synchronous stub.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::bench {

class PingLoop {
 public:
  struct Counts {
    long calls = 0;   // closed with OK and the right echo
    long failed = 0;  // any other end, or a call that could not start
    std::string first_error;
  };

  // `payload` is the PingRequest.data every call sends and expects back.
  static std::shared_ptr<PingLoop> Make(std::shared_ptr<cloud::Tunnel> tunnel,
                                        const std::string& payload);
  virtual ~PingLoop() = default;

  // Starts `in_flight` calls; each restarts as it closes until Stop. With
  // `calls_per_second` above 0, a call waits for its turn at that pace
  // before it starts (a pacing thread starts it), so that neither end runs
  // flat out, where each end's CPU per call only says how the two shared
  // the machine.
  virtual void Start(int in_flight, double calls_per_second) = 0;
  virtual Counts Now() const = 0;
  // Starts no more calls and waits until none is in flight; false when some
  // still were after `timeout`.
  virtual bool Stop(std::chrono::milliseconds timeout) = 0;
};

}  // namespace robotagent::bench
