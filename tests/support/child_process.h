// Runs a program as a child process, for the end-to-end tests and the
// benchmarks: arguments, environment and working directory of the caller's
// choice; a process group of its own, so that stopping it stops whatever it
// started; standard input from /dev/null; every wait bounded by a timeout.
//
// Where its output goes (ChildOptions::output):
//  - kCapture: standard output and error are collected in memory by a reader
//    thread for the child's whole life, so a child that writes a lot never
//    blocks on a full pipe while the caller is busy elsewhere (for example
//    driving the other end of a connection). What tests use.
//  - kCaptureStdout: standard output is collected the same way; standard
//    error is this process's own, so a child's progress lines reach the
//    terminal.
//  - kFile: both are appended to a file. The kernel drains them, so a child
//    that logs never waits on a reader and no thread of this process wakes
//    for its lines: what a benchmark wants of a process it measures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace robotagent::testsupport {

struct ChildOptions {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  // "NAME=value" entries: the child's whole environment (EnvironmentWith
  // gives this process's own).
  std::vector<std::string> env = {};
  std::string cwd = {};  // empty: this process's working directory
  enum class Output { kCapture, kCaptureStdout, kFile };
  Output output = Output::kCapture;
  std::string output_file = {};  // with kFile
  // The child is killed (SIGKILL) when the thread that started it ends
  // (PR_SET_PDEATHSIG), also when this process dies without cleaning up: a
  // benchmark's serving processes never outlive it. Start such a child from
  // the thread that lives longest.
  bool end_with_parent = false;
};

// How a child ended.
struct ChildExit {
  bool timedOut = false;  // it did not end in time and was killed
  bool exited = false;    // it called exit; status holds the exit status
  int status = -1;        // -1 unless exited
  int signal = 0;         // the signal that ended it, if any
};

// One child process. The public methods are for one owner thread; the
// reader thread is internal.
class ChildProcess {
 public:
  // Starts the child; null (and *error set) when it could not be started
  // (the program cannot be run, or no pipe, file or fork).
  static std::unique_ptr<ChildProcess> Start(const ChildOptions& options, std::string* error);
  // Kills the child's process group if the child still runs, reaps the child
  // and stops the reader thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Called with everything collected so far, under the output lock: must be
  // quick and must not call back into the ChildProcess.
  using Condition = std::function<bool(const std::string& out, const std::string& err)>;

  // Waits until `done` holds for the output collected so far, the collected
  // outputs have ended, or the timeout passes. True when `done` held.
  bool ReadUntil(const Condition& done, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // ReadUntil standard error holds `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // The next line of standard output after those returned before, without
  // the line break; nullopt on timeout, once standard output has ended, or
  // when it is not collected.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Waits until the collected outputs have ended and the child has ended;
  // after the timeout the process group is killed and the result says
  // timedOut.
  ChildExit Wait(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // True while the child has not ended (reaps it, without waiting, if it
  // has); once it has, `how` (if given) says how: "exit status N" or
  // "signal N".
  bool Running(std::string* how = nullptr);

  // Sends SIGKILL to the child's process group; Wait then reaps it.
  void Kill();

  // Asks the child's process group to end (SIGTERM), kills it once `grace`
  // has passed and reaps the child. Does nothing once the child has ended.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The child's process id. It stays the id of the program that runs when
  // the child replaces itself with exec (as unshare and sh -c "exec ..." do).
  pid_t pid() const { return pid_; }
  // Copies of what the child has written so far, when collected.
  std::string Stdout() const EXCLUDES(mu_);
  std::string Stderr() const EXCLUDES(mu_);

 private:
  ChildProcess(pid_t pid, int outFd, int errFd, int stopFd);
  // The reader thread: appends output until both pipes end or stopFd_ fires.
  void readLoop(int outFd, int errFd) EXCLUDES(mu_);
  // Reaps the child without waiting; true once it has ended.
  bool reap();
  // Kills the process group and waits for the child.
  void killAndReap();

  const pid_t pid_;
  const int stopFd_;               // eventfd that tells the reader thread to stop
  std::optional<int> waitStatus_;  // set once the child is reaped; owner thread only

  mutable base::Mutex mu_;
  base::CondVar outputCv_;  // signalled when output arrives or the outputs end
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  bool outputsEnded_ GUARDED_BY(mu_) = false;
  std::size_t linesRead_ GUARDED_BY(mu_) = 0;  // bytes of out_ that ReadLine returned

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

// This process's own environment, without the variables named in `remove`
// and with `set` added (replacing any of the same name).
std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& remove = {});

}  // namespace robotagent::testsupport
