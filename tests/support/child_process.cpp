/*
 * Starts a child process, collects its output on a reader thread and reports how it ended. Start
 * prepares everything, forks, and learns over a close-on-exec pipe whether exec worked. The reader
 * thread then appends to out_ and err_ under mu_ and signals outputCv_, on which ReadUntil,
 * ReadLine and Wait sleep. The exit status is separate: the owner thread alone fetches it through
 * reap or killAndReap, which store it in waitStatus_. Once that is set the process id may be
 * reused, so no signal may be sent after it.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

extern char** environ;

namespace robotagent::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The error number is a parameter so that callers can save errno before other calls change it.
std::string ErrnoText(const std::string& what, int err) { return what + ": " + strerror(err); }

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged while
// they are used. The closing null is how execve finds the end.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Negative entries are skipped, so error paths can pass every descriptor slot, whether it was
// opened or not.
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
  using Output = ChildOptions::Output;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls (another thread may hold a lock).
  std::vector<std::string> argvStrings = options.argv;
  std::vector<std::string> envStrings = options.env;
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp = CStrings(envStrings);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const bool endWithParent = options.end_with_parent;
  // Taken before the fork so that the child can tell whether getppid still names this process or a
  // new parent after this one died.
  const pid_t parent = getpid();

  // out[1] and err[1] become the child's standard output and error (-1:
  // this process's own); out[0] and err[0] are read here (-1: nothing to
  // read). `status` closes on a successful exec and otherwise carries errno.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  // All descriptors here are close-on-exec; otherwise a child started at the same time by another
  // thread could inherit a pipe's write end and hold off its end of file.
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  bool ready = devNull >= 0 && stopFd >= 0 && pipe2(status, O_CLOEXEC) == 0;
  std::string what = "pipe";
  if (ready && options.output == Output::kFile) {
    what = "open " + options.output_file;
    out[1] = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The duplicate shares the open file and its append mode but can be closed on its own. The
    // read ends stay -1, so no reader thread is started for kFile.
    err[1] = out[1] >= 0 ? fcntl(out[1], F_DUPFD_CLOEXEC, 0) : -1;
    ready = err[1] >= 0;
  } else if (ready) {
    ready = pipe2(out, O_CLOEXEC) == 0 &&
            (options.output == Output::kCaptureStdout || pipe2(err, O_CLOEXEC) == 0);
  }
  if (!ready) {
    *error = ErrnoText(what, errno);
    CloseAll({devNull, stopFd, out[0], out[1], err[0], err[1], status[0], status[1]});
    return nullptr;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (endWithParent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the request
    }
    int failure = 0;
    // dup2 clears close-on-exec on the copies.
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        (err[1] >= 0 && dup2(err[1], STDERR_FILENO) < 0)) {
      failure = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      failure = errno;
    } else {
      // Returns only on failure. There is no PATH search, and a relative program path is resolved
      // after the chdir above, so against options.cwd.
      execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    ssize_t ignored = ::write(status[1], &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  const int forkErrno = errno;
  if (pid > 0) setpgid(pid, pid);  // also here, so that Kill never races the child
  // The parent has to drop its write ends: while it held them, the read of `status` below would
  // never see end of file after a successful exec, nor would the reader thread when the child
  // ends.
  CloseAll({devNull, out[1], err[1], status[1]});
  if (pid < 0) {
    *error = ErrnoText("fork", forkErrno);
    CloseAll({stopFd, out[0], err[0], status[0]});
    return nullptr;
  }
  int childErrno = 0;
  ssize_t n;
  do {
    // Blocks until exec succeeds, which closes the pipe and gives 0, or until the child sends its
    // errno, which gives n > 0.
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
    : pid_(pid), stopFd_(stopFd) {
  if (outFd < 0 && errFd < 0) {
    // With nothing to collect, the outputs count as ended from the start; otherwise Wait would sit
    // out its full timeout before looking at the child.
    base::MutexLock lock(mu_);
    outputsEnded_ = true;  // nothing is collected
    return;
  }
  reader_ = std::thread([this, outFd, errFd] { readLoop(outFd, errFd); });
}

// The order matters: the child is ended first, then the reader is told to stop and joined, and
// only then is stopFd_ closed, since the reader polls it.
ChildProcess::~ChildProcess() {
  if (!reap()) killAndReap();
  // Output may still be held open by processes that left the group; the
  // reader stops on this signal whatever the pipes do.
  const uint64_t one = 1;
  ssize_t ignored = ::write(stopFd_, &one, sizeof one);
  (void)ignored;
  if (reader_.joinable()) reader_.join();
  ::close(stopFd_);
}

// Owns both descriptors. Each is set to -1 once its pipe ends, which drops it from the next poll;
// when only stopFd_ is left, the loop is done.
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
      // A reference, so that the -1 stored below reaches the loop's own variable.
      int& fd = isOut ? outFd : errFd;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        // The lock is taken only for the append, never during poll or read, so a silent child does
        // not block Stdout or Stderr.
        base::MutexLock lock(mu_);
        (isOut ? out_ : err_).append(buffer, static_cast<size_t>(n));
        outputCv_.NotifyAll();
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  CloseAll({outFd, errFd});
  base::MutexLock lock(mu_);
  outputsEnded_ = true;
  outputCv_.NotifyAll();
}

bool ChildProcess::ReadUntil(const Condition& done, std::chrono::milliseconds timeout) {
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!outputsEnded_ && !done(out_, err_)) {
    if (!outputCv_.WaitUntil(mu_, deadline)) break;
  }
  // Checked again after the loop, so output that arrived along with the end or the timeout still
  // counts.
  return done(out_, err_);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return ReadUntil([text](const std::string&,
                          const std::string& err) { return err.find(text) != std::string::npos; },
                   timeout);
}

// linesRead_ is an offset into out_: with "ab\ncd\n" the first call returns "ab" and moves it to
// 3, the second returns "cd" and moves it to 6. A last piece without a line break is not returned.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lock(mu_);
  for (;;) {
    if (const auto end = out_.find('\n', linesRead_); end != std::string::npos) {
      std::string line = out_.substr(linesRead_, end - linesRead_);
      linesRead_ = end + 1;
      return line;
    }
    if (outputsEnded_ || !outputCv_.WaitUntil(mu_, deadline)) {
      // A line may have come with the wake-up that ended the wait.
      if (out_.find('\n', linesRead_) != std::string::npos) continue;
      return std::nullopt;
    }
  }
}

// Both phases share one deadline. If a descendant keeps a pipe open after the child has exited,
// the first phase lasts until the deadline, yet the result still carries the real exit status and
// timedOut stays false.
ChildExit ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  {
    base::MutexLock lock(mu_);
    while (!outputsEnded_) {
      if (!outputCv_.WaitUntil(mu_, deadline)) break;
    }
  }
  // Output closed (or time is up): give the child the rest of the time to end.
  while (!reap() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildExit result;
  // One last look after the deadline, so a child that ended just in time is not reported as timed
  // out. A killed one normally shows signal 9 and status -1.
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

bool ChildProcess::Running(std::string* how) {
  if (!reap()) return true;
  if (how != nullptr) {
    if (WIFEXITED(*waitStatus_)) {
      *how = "exit status " + std::to_string(WEXITSTATUS(*waitStatus_));
    } else if (WIFSIGNALED(*waitStatus_)) {
      *how = "signal " + std::to_string(WTERMSIG(*waitStatus_));
    }
  }
  return false;
}

void ChildProcess::Kill() {
  // The negative id addresses the whole process group, which Start created with the child's id.
  if (!waitStatus_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (reap()) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (reap()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  killAndReap();
}

// With WNOHANG, waitpid gives 0 while the child runs. The status can be fetched only once, so it
// is kept and later calls answer from waitStatus_.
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
    // This may block without a timeout because SIGKILL cannot be caught or ignored.
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) waitStatus_ = status;
}

std::string ChildProcess::Stdout() const {
  base::MutexLock lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  base::MutexLock lock(mu_);
  return err_;
}

// The output is copied after Wait, so it also holds what a timed-out child wrote before it was
// killed.
ChildResult RunChild(const ChildOptions& options, std::chrono::milliseconds timeout) {
  ChildResult result;
  auto child = ChildProcess::Start(options, &result.startError);
  if (!child) return result;
  result.exit = child->Wait(timeout);
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

// With A=1 and B=3 in the environment, setting A to 2 gives B=3, A=2. Names in `set` are added
// last, so one that is also in `remove` still ends up in the result.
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
