/*
 * Decides when the service manager gets a keep-alive and runs the thread that sends it. The
 * parsing functions turn the environment into an interval. Watchdog stamps progress with its
 * configured clock and passes it to ProgressTracker, which Run asks on each wake-up before
 * pinging. The tracker's lock guards the evidence, while the watchdog's own lock guards only the
 * stop flag.
 */
#include "notify/watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace robotagent::notify {
namespace {

// A whole decimal number without sign or spaces, as systemd writes them.
template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that does not fit: "30s" yields 30 with ptr at the 's',
  // so the check against end rejects it.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::optional<std::chrono::microseconds> ParseWatchdogInterval(std::string_view usec,
                                                               std::string_view pid, pid_t self) {
  auto micros = ParseDecimal<uint64_t>(usec);
  // The upper bound keeps the cast to a signed count below from turning negative.
  if (!micros || *micros == 0 || *micros > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (!pid.empty()) {
    auto owner = ParseDecimal<pid_t>(pid);
    if (!owner || *owner != self) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*micros));
}

std::optional<std::chrono::microseconds> WatchdogIntervalFromEnvironment() {
  return ParseWatchdogInterval(Env("WATCHDOG_USEC"), Env("WATCHDOG_PID"), getpid());
}

ProgressTracker::ProgressTracker(Clock::duration fresh_for, Clock::time_point now)
    : freshFor_(fresh_for), lastProgress_(now) {}

void ProgressTracker::ReportProgress(Clock::time_point now) {
  base::MutexLock lock(mu_);
  // Callers read the clock before taking the lock, so reports can arrive out of order; an older
  // one must not move the time back.
  if (now > lastProgress_) lastProgress_ = now;
}

void ProgressTracker::StartServing(std::function<bool()> healthy) {
  base::MutexLock lock(mu_);
  healthy_ = std::move(healthy);
}

void ProgressTracker::StopServing(Clock::time_point now) {
  std::function<bool()> released;
  {
    base::MutexLock lock(mu_);
    released = std::move(healthy_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly. Stamping
    // progress under the same lock keeps Alive from seeing the probe gone but the old report
    // stale.
    healthy_ = nullptr;
    if (now > lastProgress_) lastProgress_ = now;
  }
  // `released` (and whatever it holds) goes here, outside the lock.
}

bool ProgressTracker::Alive(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  if (healthy_) return healthy_();
  return now - lastProgress_ < freshFor_;
}

Watchdog::Watchdog(Options options)
    : options_(std::move(options)),
      tracker_(options_.interval / 2, options_.now()),
      thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  stopCv_.NotifyAll();
  thread_.join();
}

void Watchdog::ReportProgress() { tracker_.ReportProgress(options_.now()); }

void Watchdog::StartServing(std::function<bool()> healthy) {
  tracker_.StartServing(std::move(healthy));
}

void Watchdog::StopServing() { tracker_.StopServing(options_.now()); }

void Watchdog::Run() {
  // An interval of 30 s gives a wake-up every 7.5 s; the 1 ms floor keeps a tiny interval from
  // making the loop spin.
  const auto period =
      std::max<Clock::duration>(options_.interval / 4, std::chrono::milliseconds(1));
  mu_.Lock();
  while (!stopping_) {
    mu_.Unlock();
    // Neither the probe nor the ping runs with mu_ held: the destructor
    // only waits for them, it never blocks them.
    if (tracker_.Alive(options_.now())) options_.ping();
    mu_.Lock();
    // Pacing follows the condition variable's clock, not options_.now. The deadline is fixed once,
    // so an early wake-up without a stop resumes the same wait.
    const auto wake_at = base::CondVar::Clock::now() + period;
    while (!stopping_ && stopCv_.WaitUntil(mu_, wake_at)) {
    }
  }
  mu_.Unlock();
}

}  // namespace robotagent::notify
