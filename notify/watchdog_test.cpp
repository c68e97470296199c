// The watchdog's decision (ProgressTracker, on explicit times) and its
// thread (Watchdog, on a clock the test moves). No assertion depends on how
// fast anything runs: the tests wait for events, each wait bounded.
#include "notify/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace robotagent::notify {
namespace {

using namespace std::chrono_literals;

// Bounds every wait for something that should happen.
constexpr auto kWait = 10s;

TEST(ParseWatchdogIntervalTest, OnlyAPositiveIntervalMeantForThisProcessCounts) {
  const pid_t self = 4242;
  const struct {
    std::string usec;
    std::string pid;
    std::optional<std::chrono::microseconds> expected;
  } cases[] = {
      {"30000000", "", 30s},
      {"30000000", "4242", 30s},
      {"4000000", "4242", 4s},
      {"1", "", 1us},
      {"30000000", "4243", std::nullopt},  // inherited from another service's main process
      {"30000000", "42x", std::nullopt},
      {"30000000", "-4242", std::nullopt},
      {"", "", std::nullopt},
      {"", "4242", std::nullopt},
      {"0", "4242", std::nullopt},
      {"-5", "", std::nullopt},
      {"30s", "", std::nullopt},
      {" 30", "", std::nullopt},
      {"99999999999999999999", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("WATCHDOG_USEC='" + c.usec + "' WATCHDOG_PID='" + c.pid + "'");
    EXPECT_EQ(ParseWatchdogInterval(c.usec, c.pid, self), c.expected);
  }
}

TEST(ParseWatchdogIntervalTest, FromEnvironmentComparesWithThisProcess) {
  setenv("WATCHDOG_USEC", "2000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(WatchdogIntervalFromEnvironment(), 2s);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(WatchdogIntervalFromEnvironment(), std::nullopt);
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(WatchdogIntervalFromEnvironment(), std::nullopt);
}

const Clock::time_point T0{};

TEST(ProgressTrackerTest, AliveExactlyWhileTheLatestReportIsFresh) {
  ProgressTracker tracker(15s, T0);
  // Applied in order: a report at `report` (if any), then the question at `ask`.
  const struct {
    std::string what;
    std::optional<Clock::duration> report;
    Clock::duration ask;
    bool alive;
  } steps[] = {
      {"the start counts as a report", std::nullopt, 14s, true},
      {"stale once fresh_for has passed", std::nullopt, 15s, false},
      {"a report makes it fresh again", 20s, 20s, true},
      {"fresh until fresh_for after that report", std::nullopt, 34s, true},
      {"then stale", std::nullopt, 35s, false},
      {"a late report of an older time does not count", 5s, 36s, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.report) tracker.ReportProgress(T0 + *step.report);
    EXPECT_EQ(tracker.Alive(T0 + step.ask), step.alive);
  }
}

TEST(ProgressTrackerTest, WhileServingTheProbeDecidesAndIsNeverCalledAfterStopServing) {
  ProgressTracker tracker(15s, T0);
  bool healthy = false;
  int probes = 0;
  tracker.StartServing([&] {
    ++probes;
    return healthy;
  });
  EXPECT_FALSE(tracker.Alive(T0 + 1s)) << "fresh progress must not hide a stuck tunnel";
  healthy = true;
  EXPECT_TRUE(tracker.Alive(T0 + 1h)) << "a healthy tunnel needs no progress reports";
  EXPECT_EQ(probes, 2);

  tracker.StopServing(T0 + 2h);
  EXPECT_TRUE(tracker.Alive(T0 + 2h + 14s)) << "the end of serving counts as progress";
  EXPECT_FALSE(tracker.Alive(T0 + 2h + 15s));
  EXPECT_EQ(probes, 2);
}

// A clock the test moves by hand. It counts its reads so that the test can
// wait for the watchdog's thread to have decided again.
class ManualClock {
 public:
  Clock::time_point Read() {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return now_;
  }
  // Moves the clock; returns how often it had been read before.
  uint64_t Advance(Clock::duration by) {
    std::lock_guard lock(mu_);
    now_ += by;
    return reads_;
  }
  bool WaitForReads(uint64_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return reads_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_{};
  uint64_t reads_ = 0;
};

class PingCounter {
 public:
  void Ping() {
    std::lock_guard lock(mu_);
    ++pings_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pings_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pings_ = 0;
};

class WatchdogTest : public ::testing::Test {
 protected:
  // 40 ms: the thread wakes every 10 ms of real time; progress is fresh for
  // 20 ms of the manual clock, which moves only when the test moves it.
  static constexpr std::chrono::microseconds kInterval = 40ms;
  static constexpr Clock::duration kFreshFor = 20ms;

  Watchdog::Options Options() {
    return {.interval = kInterval,
            .ping = [this] { pings_.Ping(); },
            .now = [this] { return clock_.Read(); }};
  }

  // Pings continue: a few more arrive.
  void ExpectPings() { EXPECT_TRUE(pings_.WaitFor(pings_.count() + 3)) << "no pings"; }

  // No ping follows a change made when the clock had been read `reads`
  // times. The thread reads the clock once per wake-up, just before it
  // decides, and runs one wake-up at a time: once the clock has been read
  // again, the ping of any decision made before the change has happened;
  // the three decisions after it must not ping.
  void ExpectNoPingsAfter(uint64_t reads) {
    ASSERT_TRUE(clock_.WaitForReads(reads + 1));
    const int before = pings_.count();
    ASSERT_TRUE(clock_.WaitForReads(reads + 4));
    EXPECT_EQ(pings_.count(), before) << "pinged without fresh progress";
  }

  ManualClock clock_;
  PingCounter pings_;
};

TEST_F(WatchdogTest, PingsOnlyWhileProgressIsFresh) {
  Watchdog watchdog(Options());
  ExpectPings();  // the start counts as progress

  // The cycle's thread stops reporting (a deadlock): pings stop.
  ExpectNoPingsAfter(clock_.Advance(kFreshFor));

  watchdog.ReportProgress();
  ExpectPings();
  ExpectNoPingsAfter(clock_.Advance(kFreshFor));
}

TEST_F(WatchdogTest, WhileServingPingsFollowTheProbe) {
  std::atomic<bool> healthy{true};
  Watchdog watchdog(Options());
  watchdog.StartServing([&] { return healthy.load(); });

  // Serving for long without progress reports: the probe keeps it alive.
  clock_.Advance(1h);
  ExpectPings();

  // The tunnel is stuck although the clock has not moved.
  healthy = false;
  ExpectNoPingsAfter(clock_.Advance(0s));

  // Serve returned: progress again, and the probe no longer counts.
  watchdog.StopServing();
  ExpectPings();
  ExpectNoPingsAfter(clock_.Advance(kFreshFor));
}

}  // namespace
}  // namespace robotagent::notify
