/*
 * Starts a program with fork and execve, gathers its two output streams through pipes and records
 * how it ended. Start hands the pid and the read ends to a ChildProcess; ReadUntil and Wait then
 * loop over short calls of Pump, which appends to the output buffers. Reap sets status_ once. From
 * then on the pid may belong to another process, so Kill and Reap do nothing more. A descriptor of
 * -1 marks an output that has ended.
 */
#include "tests/startup/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace robotagent::startup_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds a single poll, so that the exit of the child is noticed promptly even
// while its outputs stay open.
constexpr std::chrono::milliseconds kPollSlice{20};

// The pointers refer to the strings' own buffers, so the vector passed in must stay alive and
// unchanged while they are used. execve needs the closing null pointer.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void CloseBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Never negative, because poll takes a negative timeout as no limit.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildCommand& command, std::string& error) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are made.
  std::vector<std::string> argv_strings = {command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = command.env;
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  int out[2], err[2], exec_status[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    CloseBoth(out);
    return nullptr;
  }
  // Closed by a successful exec; carries errno when exec fails.
  if (pipe2(exec_status, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    CloseBoth(out);
    CloseBoth(err);
    return nullptr;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    CloseBoth(out);
    CloseBoth(err);
    CloseBoth(exec_status);
    return nullptr;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 copies do not inherit close-on-exec, so of these descriptors only 0, 1 and 2 stay open
    // after exec.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0)) {
      const int failure = errno;
      (void)!write(exec_status[1], &failure, sizeof failure);
      _exit(127);
    }
    execve(command.program.c_str(), argv.data(), envp.data());
    const int failure = errno;
    (void)!write(exec_status[1], &failure, sizeof failure);
    _exit(127);
  }

  // With its own copies of the write ends open, the parent would never see end of file on these
  // pipes.
  close(out[1]);
  close(err[1]);
  close(exec_status[1]);
  int failure = 0;
  ssize_t n;
  do {
    // Blocks until exec succeeds, which gives 0, or until the child's errno arrives.
    n = read(exec_status[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(exec_status[0]);
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, out[0], err[0]));
  if (n > 0) {
    error = "cannot start " + command.program + ": " + std::strerror(failure);
    // The child is about to exit, so the wait is short; the destructor then closes the two read
    // ends.
    child->Reap(/*block=*/true);
    return nullptr;
  }
  return child;
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::ReadUntil(const Condition& done, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Tested before the end checks so that output from the last Pump, or from an earlier call,
    // still counts.
    if (done(out_, err_)) return true;
    if (OutputsEnded() || Clock::now() >= deadline) return false;
    Pump(std::min(Remaining(deadline), kPollSlice));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    Reap(/*block=*/false);
    // An exited child can leave unread output in the pipes, so the exit alone is not enough.
    if (status_ && OutputsEnded()) return status_;
    if (Clock::now() >= deadline) return status_ && OutputsEnded() ? status_ : std::nullopt;
    Pump(std::min(Remaining(deadline), kPollSlice));
  }
}

void ChildProcess::Kill() {
  if (status_) return;
  kill(pid_, SIGKILL);
  Reap(/*block=*/true);
}

void ChildProcess::Pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) {
    // Nothing to read: just let the time pass, so that callers waiting for
    // the exit do not spin.
    poll(nullptr, 0, static_cast<int>(timeout.count()));
    return;
  }
  if (poll(fds, count, static_cast<int>(timeout.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    // Tests for any event: a closed pipe may report POLLHUP without POLLIN, and read must then run
    // to see the end.
    if (fds[i].revents == 0) continue;
    const bool is_out = fds[i].fd == out_fd_;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

void ChildProcess::Reap(bool block) {
  if (status_) return;
  int raw = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG the result is 0 while the child runs, and status_ stays unset.
  if (result != pid_) return;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // SIGKILL, number 9, gives 137.
    status_ = 128 + WTERMSIG(raw);
  }
}

}  // namespace robotagent::startup_test
