#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

extern char** environ;

namespace robotagent::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const std::string& what, int err) { return what + ": " + strerror(err); }

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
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
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  if (devNull < 0 || stopFd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(status, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe", errno);
    CloseAll({devNull, stopFd, out[0], out[1], err[0], err[1], status[0], status[1]});
    return nullptr;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int failure = 0;
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      failure = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      failure = errno;
    } else {
      execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    ssize_t ignored = ::write(status[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  const int forkErrno = errno;
  if (pid > 0) setpgid(pid, pid);  // also here, so that Kill never races the child
  CloseAll({devNull, out[1], err[1], status[1]});
  if (pid < 0) {
    *error = ErrnoText("fork", forkErrno);
    CloseAll({stopFd, out[0], err[0], status[0]});
    return nullptr;
  }
  // The status pipe closes on a successful exec; otherwise it carries errno.
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0], stopFd));
  if (n > 0) {
    *error = ErrnoText("start " + options.argv[0], childErrno);
    return nullptr;  // the destructor reaps the failed child
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int outFd, int errFd, int stopFd)
    : pid_(pid), stopFd_(stopFd), reader_([this, outFd, errFd] { readLoop(outFd, errFd); }) {}

ChildProcess::~ChildProcess() {
  if (!reap()) killAndReap();
  // Output may still be held open by processes that left the group; the
  // reader stops on this signal whatever the pipes do.
  const uint64_t one = 1;
  ssize_t ignored = ::write(stopFd_, &one, sizeof one);
  (void)ignored;
  reader_.join();
  ::close(stopFd_);
}

void ChildProcess::readLoop(int outFd, int errFd) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {stopFd_, POLLIN, 0};
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (count == 1) break;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == outFd;
      int& fd = isOut ? outFd : errFd;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        (isOut ? out_ : err_).append(buffer, static_cast<size_t>(n));
        outputCv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  CloseAll({outFd, errFd});
  std::lock_guard<std::mutex> lock(mu_);
  outputsEnded_ = true;
  outputCv_.notify_all();
}

bool ChildProcess::ReadUntil(const Condition& done, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  outputCv_.wait_for(lock, timeout, [&] { return outputsEnded_ || done(out_, err_); });
  return done(out_, err_);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return ReadUntil([text](const std::string&,
                          const std::string& err) { return err.find(text) != std::string::npos; },
                   timeout);
}

ChildExit ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(mu_);
    outputCv_.wait_until(lock, deadline, [&] { return outputsEnded_; });
  }
  // Output closed (or time is up): give the child the rest of the time to end.
  while (!reap() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildExit result;
  if (!reap()) {
    result.timedOut = true;
    killAndReap();
  }
  if (WIFEXITED(*waitStatus_)) {
    result.exited = true;
    result.status = WEXITSTATUS(*waitStatus_);
  } else if (WIFSIGNALED(*waitStatus_)) {
    result.signal = WTERMSIG(*waitStatus_);
  }
  return result;
}

bool ChildProcess::Running() { return !reap(); }

void ChildProcess::Kill() {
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

void ChildProcess::killAndReap() {
  Kill();
  int status;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) waitStatus_ = status;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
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

}  // namespace robotagent::testsupport
