// A clean stop on SIGTERM (what `systemctl stop` sends) and SIGINT (Ctrl-C):
// the process says what it does and exits with status 0 at once, instead of
// dying of the signal.
//
// The signal handler only writes the signal's number to a pipe; a thread of
// its own reads it, runs `before_exit` there (where anything may be done:
// notify the service manager, log) and ends the process with _exit(0). It
// does not wait for the connection cycle: that thread may be anywhere, in
// gRPC or deadlocked, so the process ends without running static
// destructors under its feet; the kernel closes the connection to the cloud,
// which sees the tunnel end as when the robot loses its network. Standard
// output and error are flushed first.
//
// A second signal while before_exit runs ends the process at once, from the
// handler, with status 0: a before_exit stuck on a lock that a deadlocked
// thread holds cannot keep the agent from stopping.
#pragma once

#include <functional>
#include <string_view>
#include <system_error>

namespace robotagent::service {

// Installs the handlers and starts the thread. Call once, from main; the
// callback gets the signal's name ("SIGTERM", "SIGINT") and must not wait
// for the thread that runs the connection cycles. Returns the errno of a
// failed pipe, sigaction or thread start as a value; the signals then keep
// their default action.
std::error_code StopCleanlyOnSignals(std::function<void(std::string_view signal)> before_exit);

}  // namespace robotagent::service
