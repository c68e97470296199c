// Puts this process's descriptor limit (RLIMIT_NOFILE) back as it was when
// a test ends, for tests that tighten it. Header-only, like temp_dir.h.
#pragma once

#include <sys/resource.h>

namespace robotagent::testsupport {

class FdLimitGuard {
 public:
  FdLimitGuard() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FdLimitGuard() { setrlimit(RLIMIT_NOFILE, &saved_); }
  FdLimitGuard(const FdLimitGuard&) = delete;
  FdLimitGuard& operator=(const FdLimitGuard&) = delete;

  // The limit as it was.
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

}  // namespace robotagent::testsupport
