// The service manager's notification protocol, as systemd speaks it: the
// service sends datagrams of newline-separated assignments ("READY=1",
// "STATUS=Connected ...", "WATCHDOG=1", "STOPPING=1") to the AF_UNIX
// datagram socket named by the environment variable NOTIFY_SOCKET. A name
// that starts with '@' lives in the abstract namespace (the '@' stands for
// the leading zero byte); any other name must be an absolute path. systemd
// learns who sent a datagram from the kernel (SO_PASSCRED on its end), so
// with NotifyAccess=main every thread of the main process may send.
//
// Without NOTIFY_SOCKET (not started by systemd, or a unit type that does
// not listen) every send does nothing and succeeds: callers need no checks
// of their own.
//
// Errors are values: each send returns a std::error_code (errno values in
// the system category), empty on success. Nothing here throws or logs.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace robotagent::notify {

// Thread-safety: an immutable value; every method may be called from any
// thread at any time. Each send makes its own socket, sends one datagram
// without waiting (MSG_DONTWAIT: a service manager that does not read its
// queue makes the send fail with EAGAIN rather than block the caller) and
// closes the socket again.
class NotifySocket {
 public:
  // The socket named by NOTIFY_SOCKET; disabled when it is unset or empty.
  // The variable is left in the environment.
  static NotifySocket FromEnvironment();

  // `address`: an absolute path, "@name" for the abstract namespace, or ""
  // for none (disabled).
  explicit NotifySocket(std::string address);

  bool enabled() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Sends `assignments` as one datagram, unchanged. Fails with
  // invalid_argument for a relative name, filename_too_long for a name that
  // does not fit a socket address, or the errno of socket/sendto.
  std::error_code Send(std::string_view assignments) const;

  // "READY=1" together with "STATUS=<status>": start-up is over.
  std::error_code Ready(std::string_view status) const;
  // "STATUS=<status>": the one line systemctl status shows as "Status:".
  std::error_code Status(std::string_view status) const;
  // "WATCHDOG=1": the keep-alive of WatchdogSec=.
  std::error_code Watchdog() const;
  // "STOPPING=1" together with "STATUS=<status>": the service is stopping.
  std::error_code Stopping(std::string_view status) const;

 private:
  std::string address_;
};

// `text` as the value of one assignment: a line break would end the value
// and start a new assignment, so every control character becomes a space.
std::string OneLine(std::string_view text);

}  // namespace robotagent::notify
