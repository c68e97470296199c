// Runs a program as a child process for end-to-end tests: fixed arguments,
// environment and working directory; standard output and standard error
// captured through pipes; every wait bounded by a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace robotagent::startup_test {

struct ChildCommand {
  std::string program;            // path of the executable; also argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string cwd;                // working directory; empty keeps the parent's
};

// One child process. Not thread-safe: one test thread drives it.
class ChildProcess {
 public:
  // Starts the child with standard input from /dev/null. Returns nullptr and
  // sets `error` when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const ChildCommand& command, std::string& error);

  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  using Condition = std::function<bool(const std::string& out, const std::string& err)>;

  // Collects output until `done` holds for what was collected so far, both
  // outputs have ended, or `limit` has passed. Returns whether `done` held.
  bool ReadUntil(const Condition& done, std::chrono::milliseconds limit);

  // Collects output until the child has exited and both outputs have ended,
  // or `limit` has passed. Returns the exit status (128 + the signal number
  // when a signal ended it), or nullopt when the child still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Sends SIGKILL and reaps the child (bounded: SIGKILL cannot be ignored).
  void Kill();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  // Waits up to `timeout` for output and appends what arrived.
  void Pump(std::chrono::milliseconds timeout);
  // Records the exit status if the child has ended; waits for it when `block`.
  void Reap(bool block);
  bool OutputsEnded() const { return out_fd_ < 0 && err_fd_ < 0; }

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace robotagent::startup_test
