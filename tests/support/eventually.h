// Waits for a condition that some other thread or process brings about.
// Header-only, like temp_dir.h.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace robotagent::testsupport {

// Looks at `done` every 10 ms until it holds (true) or `timeout` has passed
// (false).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace robotagent::testsupport
