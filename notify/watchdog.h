// Watchdog keep-alives that mean the agent makes progress.
//
// systemd's WatchdogSec= restarts a service that sends no "WATCHDOG=1" for
// that long. A timer thread that pings regardless would keep a deadlocked
// agent "active (running)" for ever, so the pings here depend on evidence:
//
// - The connection cycle's thread reports progress: every bounded wait of
//   the dial (at least once a second) and every end of a cycle.
// - While it serves a tunnel, that thread is blocked in Serve for as long as
//   the tunnel lasts; it hands over a health probe instead (is the tunnel's
//   receive loop or writer stuck?) and takes it back when Serve returns.
// - The watchdog's own thread wakes every interval/4 and pings when the
//   agent is alive: while serving, the probe says healthy; otherwise the
//   latest progress report is younger than interval/2.
//
// A deadlocked cycle stops reporting, so the pings stop half an interval
// later; a frozen process (SIGSTOP) runs no thread at all. Either way the
// service manager, which waits a whole interval for a ping, restarts the
// agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/sync.h"

namespace robotagent::notify {

using Clock = std::chrono::steady_clock;

// The watchdog interval systemd asks of this process: WATCHDOG_USEC (decimal
// microseconds) when WATCHDOG_PID is unset or names `self`. nullopt when
// there is no watchdog: unset, empty, zero or malformed WATCHDOG_USEC, or a
// WATCHDOG_PID that is malformed or names another process (the variables
// were inherited, not meant for us).
std::optional<std::chrono::microseconds> ParseWatchdogInterval(std::string_view usec,
                                                               std::string_view pid, pid_t self);
// ParseWatchdogInterval of this process's environment and getpid(). The
// variables are left in the environment.
std::optional<std::chrono::microseconds> WatchdogIntervalFromEnvironment();

// Whether the agent counts as alive, from progress reports and a serving
// probe. It has no thread and never reads a clock: callers pass the time.
//
// Thread-safety: every method may be called from any thread. Alive calls the
// probe with the tracker's lock held, so once StopServing has returned the
// probe is never called again and whatever it refers to may go.
class ProgressTracker {
 public:
  // Progress counts as fresh for `fresh_for` after each report; being made
  // at `now` counts as a report.
  ProgressTracker(Clock::duration fresh_for, Clock::time_point now);

  void ReportProgress(Clock::time_point now) EXCLUDES(mu_);
  // From now until StopServing, Alive is what `healthy` says, whatever the
  // progress reports. `healthy` must answer at once (no blocking) and must
  // not call back into the tracker.
  void StartServing(std::function<bool()> healthy) EXCLUDES(mu_);
  // Back to progress reports; `now` counts as one.
  void StopServing(Clock::time_point now) EXCLUDES(mu_);

  bool Alive(Clock::time_point now) const EXCLUDES(mu_);

 private:
  const Clock::duration freshFor_;
  mutable base::Mutex mu_;
  Clock::time_point lastProgress_ GUARDED_BY(mu_);
  std::function<bool()> healthy_ GUARDED_BY(mu_);  // set while serving
};

// The tracker together with the thread that pings while it says alive.
//
// Thread-safety: ReportProgress, StartServing and StopServing may be called
// from any thread (the connection cycle's, in the agent) and return at
// once. `ping` and the probe run on the watchdog's thread.
class Watchdog {
 public:
  struct Options {
    // WatchdogSec: the service manager restarts the agent after this long
    // without a ping. Pings come every interval/4 while alive; progress is
    // fresh for interval/2.
    std::chrono::microseconds interval{0};
    // Sends "WATCHDOG=1". Called on the watchdog's thread; must not block
    // for long (NotifySocket::Watchdog never does).
    std::function<void()> ping;
    // The clock of the progress reports and of each ping decision. The
    // watchdog's thread reads it once per wake-up, just before deciding.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // Starts the watchdog's thread; the start counts as progress.
  explicit Watchdog(Options options);
  // Stops and joins the thread (waits for a ping or probe in progress).
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void ReportProgress();
  void StartServing(std::function<bool()> healthy);
  void StopServing();

 private:
  void Run() EXCLUDES(mu_);

  const Options options_;
  ProgressTracker tracker_;

  base::Mutex mu_;
  base::CondVar stopCv_;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace robotagent::notify
