// The agent as a systemd service (Type=notify, WatchdogSec=): turns what the
// connection cycles report into the service manager's notifications.
//
// - READY=1 once the configuration is read and the first cycle begins to
//   dial (or has ended before it could dial): not after connecting, since
//   the cloud may be unreachable for hours and systemd would time the start
//   out.
// - STATUS= lines, the "Status:" of `systemctl status robot-agent`:
//     Dialling HOST (cycle N)
//     Dialling HOST (cycle N): <gRPC's text for the last failed attempt>
//     Connected to HOST, serving (cycle N)
//     Cycle N ended: <error>; reconnecting to HOST
//     Stopping on SIGTERM
//   Sent when the text changes; within one phase (dialling, serving, ended)
//   at most once a second, so that a cycle that fails at once and over again
//   does not flood the service manager.
// - The watchdog's evidence (notify/watchdog.h): each dial step and each end
//   of a cycle is progress; while serving, the tunnel's health probe decides.
// - STOPPING=1 on a clean stop.
//
// A failed notification is logged once (the first of its kind) and never
// stops the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "cycle_observer.h"
#include "grpc-tunnel/error.h"
#include "notify/sd_notify.h"
#include "notify/watchdog.h"

namespace robotagent::service {

// Thread-safety: the CycleObserver methods and CycleEnded are called on the
// cycle's thread, Stopping on any thread (the clean stop's); all return at
// once. The notifications are sent with the object's lock held: NotifySocket
// never blocks, and the lock keeps them in order. Logging happens after the
// lock is released.
class ServiceStatus final : public CycleObserver {
 public:
  // `watchdog_interval`: WATCHDOG_USEC, or nullopt for no watchdog (no
  // thread is started then). `now` is the clock of the once-a-second limit
  // and of the watchdog.
  ServiceStatus(
      notify::NotifySocket socket, std::optional<std::chrono::microseconds> watchdog_interval,
      std::function<notify::Clock::time_point()> now = [] { return notify::Clock::now(); });
  ~ServiceStatus() override;

  void Dialling(const std::string& host, const std::string& last_error) override;
  void Serving(const std::string& host, std::function<bool()> healthy) override;
  void ServingEnded() override;

  // A cycle has returned `error` (none: the cloud ended the tunnel cleanly);
  // the next one starts at once.
  void CycleEnded(const std::string& host, const grpctunnel::Error& error);

  // STOPPING=1 with "Stopping on <reason>".
  void Stopping(std::string_view reason);

 private:
  enum class Phase { kNone, kDialling, kServing, kEnded, kStopping };

  // Sends READY=1 the first time, then the status under the rules above.
  // Returns the line to log about a failed send, if any.
  std::string Publish(Phase phase, const std::string& text) REQUIRES(mu_);
  // On the watchdog's thread.
  void PingWatchdog() EXCLUDES(mu_);
  // The line to log about `error`, once per kind (*logged); "" otherwise.
  std::string Failure(const char* what, const std::error_code& error, bool* logged) REQUIRES(mu_);
  // Logs, without mu_ held (the logger may block on its outputs).
  static void LogFailure(const std::string& failure);

  const notify::NotifySocket socket_;
  const std::function<notify::Clock::time_point()> now_;
  std::unique_ptr<notify::Watchdog> watchdog_;  // null without a watchdog

  base::Mutex mu_;
  int cycle_ GUARDED_BY(mu_) = 1;
  bool ready_ GUARDED_BY(mu_) = false;
  Phase phase_ GUARDED_BY(mu_) = Phase::kNone;
  std::string sentText_ GUARDED_BY(mu_);
  notify::Clock::time_point sentAt_ GUARDED_BY(mu_) = {};
  bool statusFailureLogged_ GUARDED_BY(mu_) = false;
  bool watchdogFailureLogged_ GUARDED_BY(mu_) = false;
};

}  // namespace robotagent::service
