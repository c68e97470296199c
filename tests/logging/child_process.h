// Runs a program in a child process for a test: arguments, environment and
// working directory of the test's choice, standard output and standard error
// captured, every wait bounded by a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace robotagent::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string cwd;                // empty: the test's own working directory
};

// How a child ended.
struct ChildExit {
  bool timedOut = false;  // it did not end in time and was killed
  bool exited = false;    // it called exit; status holds the exit status
  int status = -1;
  int signal = 0;  // the signal that ended it, if any
};

// One child process, in a process group of its own, with standard input from
// /dev/null. Not thread-safe: one test thread drives it.
class ChildProcess {
 public:
  // Starts the child; null (and *error set) when it could not be started.
  static std::unique_ptr<ChildProcess> Start(const ChildOptions& options, std::string* error);
  // Kills the child's process group and reaps the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output until standard error holds `text`, both output pipes are
  // closed, or the timeout passes. True when the text was seen.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Collects output until the pipes close and the child has ended; after the
  // timeout the process group is killed and the result says timedOut.
  ChildExit Wait(std::chrono::milliseconds timeout);

  // Sends SIGKILL to the child's process group.
  void Kill();

  pid_t pid() const { return pid_; }
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  ChildProcess(pid_t pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
  // Waits at most until the deadline for output and reads what is there.
  // False when both pipes are closed.
  bool pump(std::chrono::steady_clock::time_point deadline);
  // Reaps the child without waiting; true once it has ended.
  bool reap();

  pid_t pid_;
  int outFd_;
  int errFd_;
  std::string out_;
  std::string err_;
  std::optional<int> waitStatus_;  // set once the child is reaped
};

// Start and Wait in one. On a start failure the result has timedOut false,
// exited false and the error in *startError (when given).
struct ChildResult {
  ChildExit exit;
  std::string out;
  std::string err;
  std::string startError;
};
ChildResult RunChild(const ChildOptions& options, std::chrono::milliseconds timeout);

// The test's own environment, without the variables named in `remove` and
// with `set` added (replacing any of the same name).
std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& remove = {});

}  // namespace robotagent::testing
