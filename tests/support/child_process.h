// Runs a program as a child process for end-to-end tests: arguments,
// environment and working directory of the test's choice; standard output
// and standard error captured; every wait bounded by a timeout.
//
// A reader thread drains both output pipes for the child's whole life, so a
// child that writes a lot never blocks on a full pipe while the test is busy
// elsewhere (for example driving the other end of a connection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace robotagent::testsupport {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string cwd;                // empty: the test's own working directory
};

// How a child ended.
struct ChildExit {
  bool timedOut = false;  // it did not end in time and was killed
  bool exited = false;    // it called exit; status holds the exit status
  int status = -1;        // -1 unless exited
  int signal = 0;         // the signal that ended it, if any
};

// One child process, in a process group of its own, with standard input from
// /dev/null. The public methods are for one test thread; the reader thread is
// internal.
class ChildProcess {
 public:
  // Starts the child; null (and *error set) when it could not be started.
  static std::unique_ptr<ChildProcess> Start(const ChildOptions& options, std::string* error);
  // Kills the child's process group if the child still runs, reaps the child
  // and stops the reader thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Called with everything collected so far, under the output lock: must be
  // quick and must not call back into the ChildProcess.
  using Condition = std::function<bool(const std::string& out, const std::string& err)>;

  // Waits until `done` holds for the output collected so far, both outputs
  // have ended, or the timeout passes. True when `done` held.
  bool ReadUntil(const Condition& done, std::chrono::milliseconds timeout);

  // ReadUntil standard error holds `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Waits until both outputs have ended and the child has ended; after the
  // timeout the process group is killed and the result says timedOut.
  ChildExit Wait(std::chrono::milliseconds timeout);

  // True while the child has not ended (reaps it, without waiting, if it has).
  bool Running();

  // Sends SIGKILL to the child's process group; Wait then reaps it.
  void Kill();

  pid_t pid() const { return pid_; }
  // Copies of what the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  ChildProcess(pid_t pid, int outFd, int errFd, int stopFd);
  // The reader thread: appends output until both pipes end or stopFd_ fires.
  void readLoop(int outFd, int errFd);
  // Reaps the child without waiting; true once it has ended.
  bool reap();
  // Kills the process group and waits for the child.
  void killAndReap();

  const pid_t pid_;
  const int stopFd_;               // eventfd that tells the reader thread to stop
  std::optional<int> waitStatus_;  // set once the child is reaped; test thread only

  mutable std::mutex mu_;
  std::condition_variable outputCv_;  // signalled when output arrives or both outputs end
  // Guarded by mu_:
  std::string out_;
  std::string err_;
  bool outputsEnded_ = false;

  std::thread reader_;  // started last, joined by the destructor
};

// Start and Wait in one. On a start failure the result has timedOut false,
// exited false and the error in startError.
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

}  // namespace robotagent::testsupport
