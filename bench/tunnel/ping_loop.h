// Pings through a tunnel with no thread per call in flight: each call's
// close, seen on the cloud peer's I/O thread, checks its echo and starts the
// next call there, the way robot-cloud forwards calls (StartCall with an
// observer). What the process spends is then the cloud's end itself (and the
// small check), not the wake-up of a caller blocked in UnaryCall for every
// call, which is what a thread per call in flight pays, like a blocking stub.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::bench {

class PingLoop {
 public:
  struct Counts {
    long calls = 0;   // closed with OK and the right echo
    long failed = 0;  // any other end, or a call that could not start
    std::string first_error;
  };

  // `payload` is the PingRequest.data every call sends and expects back;
  // with request_chunk above 0 the request leaves in frames of at most that
  // many bytes.
  static std::shared_ptr<PingLoop> Make(std::shared_ptr<cloud::Tunnel> tunnel,
                                        const std::string& payload, std::size_t request_chunk = 0);
  virtual ~PingLoop() = default;

  // Starts `in_flight` calls; each restarts as it closes until Stop, a
  // failure, or `max_calls` calls in all (0: no limit). With
  // `calls_per_second` above 0, a call waits for its turn at that pace
  // before it starts (a pacing thread starts it), so that neither end runs
  // flat out, where each end's CPU per call only says how the two shared
  // the machine. Call once.
  virtual void Start(int in_flight, double calls_per_second = 0, long max_calls = 0) = 0;
  virtual Counts Now() const = 0;
  // Microseconds from start to close of each successful call, in order of
  // closing, taken out of the loop.
  virtual std::vector<double> TakeLatencies() = 0;
  // Waits until no call is in flight (max_calls reached, or a failure);
  // false when some still were after `timeout`.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  // Starts no more calls, then waits like Wait.
  virtual bool Stop(std::chrono::milliseconds timeout) = 0;
};

}  // namespace robotagent::bench
