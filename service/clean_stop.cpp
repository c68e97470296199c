/*
 * Turns SIGTERM and SIGINT into an exit with status 0 by passing the signal's number from the
 * handler through a pipe to a detached thread. The pipe and the thread are set up before the
 * handlers, so a signal they catch has a thread to read it.
 */
#include "service/clean_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>

namespace robotagent::service {
namespace {

// Written before the handlers are installed, read by them.
int g_stopPipeWrite = -1;
// Set by the stopping thread once it has a signal; a later signal ends the
// process from the handler.
std::atomic<bool> g_stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

void OnStopSignal(int signal) {
  if (g_stopping.load()) _exit(0);
  // The handler may interrupt code between a failed call and its look at errno, so write must not
  // leave its own value there.
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(g_stopPipeWrite, &number, 1);
  (void)ignored;
  errno = savedErrno;
}

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

std::error_code Errno(int err) { return {err, std::system_category()}; }

}  // namespace

std::error_code StopCleanlyOnSignals(std::function<void(std::string_view signal)> before_exit) {
  int fds[2];
  // A full pipe must never block the handler.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errno(errno);
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Errno(err);
  }
  g_stopPipeWrite = fds[1];
  const int readFd = fds[0];

  try {
    std::thread([readFd, before_exit = std::move(before_exit)] {
      unsigned char number = 0;
      ssize_t n;
      do {
        n = ::read(readFd, &number, 1);
      } while (n < 0 && errno == EINTR);
      // Set before before_exit runs, so that a second signal during it takes the handler's _exit
      // branch.
      g_stopping.store(true);
      if (n == 1) before_exit(SignalName(number));
      // _exit skips the flushing of a normal exit, so the C++ and C buffers are written out here.
      std::cout.flush();
      std::fflush(nullptr);
      _exit(0);
    }).detach();
  } catch (const std::system_error& error) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_stopPipeWrite = -1;
    return error.code();
  }

  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Calls the handler interrupts are restarted where the kernel allows it, instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (sigaction(signal, &action, nullptr) != 0) return Errno(errno);
  }
  return {};
}

}  // namespace robotagent::service
