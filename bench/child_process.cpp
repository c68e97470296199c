/*
 * Forks and execs a program in a process group of its own and follows it until it is reaped. Start
 * prepares the arguments and pipes, forks, then blocks until the child has either replaced itself
 * or sent back an errno. ReadLine cuts the child's output into lines, keeping the surplus in
 * pending_. Running and Stop both go through Reap, which records the exit in wait_status_; once
 * that is set, the process id is neither waited for nor signalled again.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace robotagent::bench {
namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The result points into `strings`, which must outlive it and stay unchanged; execve needs the
// null pointer at the end.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Skips -1, so callers can pass descriptors that were never opened.
void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildSpec& launch, std::string* error) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls may run (gRPC threads may hold locks).
  std::vector<std::string> arg_strings = {launch.program};
  arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_strings = launch.env;
  std::vector<char*> argv = CStrings(arg_strings);
  std::vector<char*> envp = CStrings(env_strings);
  char* const* child_env = launch.env.empty() ? environ : envp.data();
  const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
  // Taken before fork so that the child can tell whether its parent is still the same.
  const pid_t parent = getpid();

  // `out` carries standard output back, or is the output file; `status`
  // closes on a successful exec and otherwise carries the child's errno.
  int out[2] = {-1, -1};
  int status[2] = {-1, -1};
  if (launch.output_file.empty()) {
    if (pipe2(out, O_CLOEXEC) != 0) {
      *error = ErrnoText("pipe", errno);
      return nullptr;
    }
  } else {
    // out[0] stays -1 in this case, which makes ReadLine return nullopt at once.
    out[1] = open(launch.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out[1] < 0) {
      *error = ErrnoText("open " + launch.output_file, errno);
      return nullptr;
    }
  }
  if (pipe2(status, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe", errno);
    CloseAll({out[0], out[1]});
    return nullptr;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl; one that ended earlier shows as
    // a changed parent id.
    if (getppid() != parent) _exit(127);
    int failure = 0;
    // dup2 clears close-on-exec on the copies.
    if (dup2(out[1], STDOUT_FILENO) < 0 ||
        (!launch.output_file.empty() && dup2(out[1], STDERR_FILENO) < 0)) {
      failure = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      failure = errno;
    } else {
      // Returns only on failure; on success the close-on-exec flag closes the status pipe.
      execve(argv[0], argv.data(), child_env);
      failure = errno;
    }
    ssize_t ignored = write(status[1], &failure, sizeof failure);
    (void)ignored;
    // _exit, not exit: the copied stdio buffers and exit handlers belong to the parent.
    _exit(127);
  }
  // Saved now because setpgid and close below may change errno.
  const int fork_errno = errno;
  if (pid > 0) setpgid(pid, pid);  // here too, so that Stop never races the child
  // The parent must drop its write ends: with status[1] open, the read below would never see end
  // of file, and with out[1] open, neither would ReadLine.
  CloseAll({out[1], status[1]});
  if (pid < 0) {
    *error = ErrnoText("fork", fork_errno);
    CloseAll({out[0], status[0]});
    return nullptr;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    // 0 bytes means exec succeeded; otherwise an int arrives, such as ENOENT when the program does
    // not exist.
    n = read(status[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  // Wrapped before the result is checked, so that the failure path below also reaps the child and
  // closes the pipe.
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0]));
  if (n > 0) {
    *error = ErrnoText("start " + launch.program, child_errno);
    return nullptr;  // the destructor reaps the failed child
  }
  return child;
}

std::unique_ptr<ChildProcess> ChildProcess::StartSelf(const std::vector<std::string>& args,
                                                      std::string* error) {
  return Start({.program = "/proc/self/exe", .args = args}, error);
}

ChildProcess::~ChildProcess() {
  Stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the deadline check, so they are returned even with a zero
    // timeout. With "a\nb" pending, this returns "a" and keeps "b".
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Recomputed each round, so signals and partial lines do not extend the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At end of file, text without a final line break stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::Reap(bool wait) {
  // A reaped id may be reused by the system, so it must not be waited for twice.
  if (wait_status_) return true;
  int status = 0;
  pid_t r;
  do {
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves wait_status_ unset.
    r = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) wait_status_ = status;
  return wait_status_.has_value();
}

bool ChildProcess::Running(std::string* how) {
  if (!Reap(false)) return true;
  if (how != nullptr) {
    if (WIFEXITED(*wait_status_)) {
      *how = "exit status " + std::to_string(WEXITSTATUS(*wait_status_));
    } else if (WIFSIGNALED(*wait_status_)) {
      *how = "signal " + std::to_string(WTERMSIG(*wait_status_));
    }
  }
  return false;
}

void ChildProcess::Stop() {
  if (Reap(false)) return;
  // A negative id addresses the whole group, whose id equals the child's because of setpgid in
  // Start.
  kill(-pid_, SIGTERM);
  // 50 rounds of 100 ms make up the 5 s grace period, cut short as soon as the child is reaped.
  for (int i = 0; i < 50; ++i) {
    if (Reap(false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-pid_, SIGKILL);
  // May block, but SIGKILL cannot be caught or ignored.
  Reap(true);
}

}  // namespace robotagent::bench
