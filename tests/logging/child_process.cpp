/*
 * Launches a program with fork and execve, gathers what it writes through two pipes and turns its
 * end into a plain result. Start hands the read ends to a ChildProcess; pump moves bytes from them
 * into out_ and err_, and both waiting methods drive pump against a deadline. waitStatus_ records
 * that the child has been reaped: reap and Wait set it, and Kill sends nothing once it is set.
 * RunChild chains these steps.
 */
#include "tests/logging/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace robotagent::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + strerror(err);
}

// The pointers refer into the given strings, so the caller must keep that vector alive and
// unchanged while they are in use. The closing null is how execve finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program given";
    return nullptr;
  }
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvStrings = options.argv;
  std::vector<std::string> envStrings = options.env;
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp = CStrings(envStrings);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(status, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe", errno);
    CloseBoth(out);
    CloseBoth(err);
    CloseBoth(status);
    if (devNull >= 0) ::close(devNull);
    return nullptr;
  }

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int failure = 0;
    // dup2 leaves close-on-exec off on the copies, so descriptors 0, 1 and 2 survive execve while
    // the O_CLOEXEC originals close by themselves.
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      failure = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      failure = errno;
    } else {
      // execve does no PATH search, and a relative argv[0] is resolved after chdir, thus against
      // cwd. It returns only on failure.
      execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    ssize_t ignored = ::write(status[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  int forkErrno = errno;
  if (pid > 0) setpgid(pid, pid);  // also here, so that Kill never races the child
  ::close(devNull);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  if (pid < 0) {
    *error = ErrnoText("fork", forkErrno);
    ::close(out[0]);
    ::close(err[0]);
    ::close(status[0]);
    return nullptr;
  }
  // The status pipe closes on a successful exec; otherwise it carries errno.
  int childErrno = 0;
  ssize_t n;
  // Blocks until exec closes the last write end, giving n == 0, or the failed child sends its
  // errno. The parent's own copy has to be closed first, or end of file would never come.
  do {
    n = ::read(status[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0]));
  if (n > 0) {
    *error = ErrnoText(("start " + options.argv[0]).c_str(), childErrno);
    return nullptr;  // the destructor reaps the failed child
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reap()) {
    Kill();
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::Kill() {
  // Once the child is reaped its pid may go to an unrelated process, so no signal is sent then.
  // The negative pid addresses the whole group.
  if (!waitStatus_) ::kill(-pid_, SIGKILL);
}

bool ChildProcess::reap() {
  if (waitStatus_) return true;
  int status;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) waitStatus_ = status;
  return waitStatus_.has_value();
}

bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t count = 0;
  if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
  if (count == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // poll takes a negative timeout as wait for ever, hence the floor of 0 for a deadline already
  // past.
  int ready = poll(fds, count, static_cast<int>(std::max<int64_t>(0, left.count())));
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // A reference, so that the -1 below marks the member itself as closed. A hang-up also sets
    // revents; the read then returns 0 and leads there.
    int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    char buffer[8192];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searching all of err_ each time finds a text that arrived split over two reads.
  while (err_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !pump(deadline)) break;
  }
  return err_.find(text) != std::string::npos;
}

ChildExit ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Both pipes are drained before waiting for the end, because a child blocked on a full pipe
  // could not exit.
  while (Clock::now() < deadline && pump(deadline)) {
  }
  // Output closed (or time is up): give the child the rest of the time to end.
  while (!reap() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildExit result;
  if (!reap()) {
    result.timedOut = true;
    Kill();
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Recording the status keeps the destructor from waiting for the pid again. A killed child
    // normally reports timedOut together with signal 9.
    waitStatus_ = status;
  }
  if (WIFEXITED(*waitStatus_)) {
    result.exited = true;
    result.status = WEXITSTATUS(*waitStatus_);
  } else if (WIFSIGNALED(*waitStatus_)) {
    result.signal = WTERMSIG(*waitStatus_);
  }
  return result;
}

ChildResult RunChild(const ChildOptions& options, std::chrono::milliseconds timeout) {
  ChildResult result;
  auto child = ChildProcess::Start(options, &result.startError);
  if (!child) return result;
  result.exit = child->Wait(timeout);
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& remove) {
  // Cuts at the first '=': "A=b=c" gives A, and an entry without '=' counts whole, as substr
  // accepts npos.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view name = nameOf(*e);
    bool drop =
        std::find(remove.begin(), remove.end(), name) != remove.end() ||
        std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
    if (!drop) env.emplace_back(*e);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

}  // namespace robotagent::testing
