// Text that robots, gRPC clients, other nodes or Redis chose, made safe to
// put into one of robot-cloud's log lines, and a log that says one thing at
// most once per period.
//
// A log line is one line of printable ASCII: a peer's text could otherwise
// end the line and start one of its own ("robot-cloud: ..."), move the
// cursor of a terminal, or fill the log with a megabyte-long name. LogText
// writes every control byte (0x00-0x1f, 0x7f), every byte from 0x80 up (so
// UTF-8 as well as invalid text) and the backslash itself as \xNN, and cuts
// what is longer than a bound, saying how much was left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace robotagent::robotcloud {

// Bytes of a peer's text kept in one log line, before escaping.
inline constexpr std::size_t kLogTextLimit = 200;

// `text` as it may appear in a log line: printable ASCII, at most
// `limit` of its bytes (each escaped one as four), and " ...(N more bytes)"
// when it was longer.
std::string LogText(std::string_view text, std::size_t limit = kLogTextLimit);

// Says one kind of thing (a refused robot, a bad Redis reply) at most once
// per `period`: the first occurrence is logged at once, those that follow
// within the period are counted, and the next line that is let through says
// how many were left out. Thread safety: Add may be called from any thread;
// the log function runs on the caller's thread with no lock held.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimitedLog(std::chrono::milliseconds period, std::function<void(const std::string&)> log)
      : period_(period), log_(std::move(log)) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Logs `line` unless a line went out less than a period ago (then it is
  // only counted). `now` is for tests. True when the line went out.
  bool Add(const std::string& line, Clock::time_point now = Clock::now()) EXCLUDES(mu_);

 private:
  const std::chrono::milliseconds period_;
  const std::function<void(const std::string&)> log_;
  base::Mutex mu_;
  bool logged_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ GUARDED_BY(mu_);
  uint64_t suppressed_ GUARDED_BY(mu_) = 0;
};

}  // namespace robotagent::robotcloud
