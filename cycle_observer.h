// What a connection cycle tells about itself while it runs: the agent turns
// it into the service manager's status line and the watchdog's evidence of
// progress (service/service_status.h).
#pragma once

#include <functional>
#include <string>

namespace robotagent {

// Every method is called on the cycle's own thread and must return at once:
// no blocking, no waiting for other threads.
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;

  // The dial goes on: called as it begins and after every bounded wait for
  // the connection (at least once a second) until the connection is ready.
  // `last_error` is gRPC's text for the latest failed connection attempt of
  // this dial, "" while none has failed.
  virtual void Dialling(const std::string& host, const std::string& last_error) = 0;

  // The tunnel is about to be served; the cycle's thread stays in Serve for
  // as long as the tunnel lasts. Until ServingEnded, `healthy` may be called
  // from any thread: it says, at once and without blocking, whether the
  // tunnel's receive loop and writer are alive.
  virtual void Serving(const std::string& host, std::function<bool()> healthy) = 0;

  // Serve has returned; `healthy` is not called any more once this returns.
  virtual void ServingEnded() = 0;
};

}  // namespace robotagent
