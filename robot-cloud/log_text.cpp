/*
 * Escapes peers' text byte by byte into a bounded copy, and thins out repeated log lines with a
 * timestamp and a count kept under one mutex.
 */
#include "robot-cloud/log_text.h"

#include <utility>

namespace robotagent::robotcloud {

std::string LogText(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view kept = text.substr(0, limit);
  std::string out;
  out.reserve(kept.size() + 24);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
      out += "\\x";
      // The high nibble goes first: a newline, 0x0a, becomes \x0a.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (text.size() > kept.size()) {
    out += " ...(" + std::to_string(text.size() - kept.size()) + " more bytes)";
  }
  return out;
}

bool RateLimitedLog::Add(const std::string& line, Clock::time_point now) {
  uint64_t left_out = 0;
  {
    base::MutexLock lock(mu_);
    if (logged_ && now - last_ < period_) {
      ++suppressed_;
      return false;
    }
    logged_ = true;
    last_ = now;
    // Takes the count and restarts it under the same lock that let this line through, so
    // concurrent callers cannot report one left-out line twice.
    left_out = std::exchange(suppressed_, 0);
  }
  if (!log_) return true;
  if (left_out == 0) {
    log_(line);
  } else {
    log_(line + " (and " + std::to_string(left_out) + " more like it since the last such line)");
  }
  return true;
}

}  // namespace robotagent::robotcloud
