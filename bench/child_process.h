// This program started again as a child process in another role (a server
// or the robot's tunnel side), so its memory can be read on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace robotagent::bench {

// Owns one child: the destructor stops it. Not thread-safe; one owner.
class ChildProcess {
 public:
  // Runs /proc/self/exe with `args` (without argv[0]); the child's standard
  // output comes back through a pipe, its standard error is shared. The child
  // is killed if this process dies first. nullptr and `error` on failure.
  static std::unique_ptr<ChildProcess> StartSelf(const std::vector<std::string>& args,
                                                 std::string* error);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The next line the child writes to its standard output, without the line
  // break; nullopt on timeout or when the child closed its output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Asks the child to end (SIGTERM), kills it after a grace period and reaps
  // it. Idempotent.
  void Stop();

 private:
  ChildProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}

  pid_t pid_;
  int stdout_fd_;
  bool stopped_ = false;
  std::string pending_;  // output read past the last line returned
};

}  // namespace robotagent::bench
