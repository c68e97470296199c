// A program run as a child of the benchmark: this program again in another
// role (the direct server), or the real robot-agent. Each serving process
// runs on its own, so its CPU, memory and threads can be read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace robotagent::bench {

struct ChildSpec {
  std::string program = {};            // path of the executable
  std::vector<std::string> args = {};  // without argv[0]
  // "NAME=value" entries: the child's whole environment. Empty: this
  // process's environment.
  std::vector<std::string> env = {};
  std::string cwd = {};  // empty: this process's working directory
  // Empty: standard output comes back through a pipe (see ReadLine) and
  // standard error is shared with this process. Otherwise both are appended
  // to this file: the kernel drains them, so a child that logs never waits
  // on a reader and no thread of the benchmark wakes for its lines.
  std::string output_file = {};
};

// Owns one child, which leads a process group of its own; the destructor
// stops it. Not thread-safe: one owner, and it must be started from the
// thread that lives longest (the child is killed when the thread that
// started it ends: PR_SET_PDEATHSIG).
class ChildProcess {
 public:
  // Starts the child. nullptr and `error` when it could not be started (the
  // program cannot be run, or no pipe or fork).
  static std::unique_ptr<ChildProcess> Start(const ChildSpec& launch, std::string* error);

  // This program (/proc/self/exe) with `args`, output through a pipe.
  static std::unique_ptr<ChildProcess> StartSelf(const std::vector<std::string>& args,
                                                 std::string* error);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id. It stays the serving process's id when the
  // child replaces itself with exec (as unshare and sh -c "exec ..." do).
  pid_t pid() const { return pid_; }

  // The next line the child writes to its standard output, without the line
  // break; nullopt on timeout, when the child closed its output, or when its
  // output goes to a file.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // True while the child has not ended; once it has, `how` (if given) says
  // how ("exit status N" or "signal N"). Reaps the child without waiting.
  bool Running(std::string* how = nullptr);

  // Asks the child's process group to end (SIGTERM), kills it after a
  // grace period of 5 s and reaps the child. Idempotent.
  void Stop();

 private:
  ChildProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  bool Reap(bool wait);

  const pid_t pid_;
  const int stdout_fd_;  // -1 when the output goes to a file
  std::optional<int> wait_status_;
  std::string pending_;  // output read past the last line returned
};

}  // namespace robotagent::bench
