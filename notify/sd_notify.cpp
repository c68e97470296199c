/*
 * Turns notifications into single datagrams, each over a socket opened for that send alone. The
 * named notifications only build assignment text, passing free text through OneLine, and hand it
 * to Send. Send stops early when disabled, otherwise builds the socket address from the stored
 * name, sends and closes the socket, so sends share nothing but that name.
 */
#include "notify/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace robotagent::notify {
namespace {

std::error_code Errno(int err) { return {err, std::system_category()}; }

// Fills `addr` for `name` ("/path" or "@abstract"); the length counts the
// terminating zero of a path but nothing after an abstract name, whose bytes
// are the whole name.
std::error_code MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Needs a non-empty name, which Send ensures by returning early when disabled.
  const bool abstract = name.front() == '@';
  if (!abstract && name.front() != '/') return std::make_error_code(std::errc::invalid_argument);
  // A path needs room for its terminating zero; an abstract name does not.
  const std::size_t room = abstract ? sizeof addr->sun_path : sizeof addr->sun_path - 1;
  // With Linux's 108-byte sun_path, a path may have 107 bytes and an abstract name 108, its '@'
  // included.
  if (name.size() > room) return std::make_error_code(std::errc::filename_too_long);
  std::memcpy(addr->sun_path, name.data(), name.size());
  // The copied '@' becomes the leading zero, so "@ab" still occupies three bytes.
  if (abstract) addr->sun_path[0] = '\0';
  *length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return {};
}

}  // namespace

NotifySocket NotifySocket::FromEnvironment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  return NotifySocket(value == nullptr ? "" : value);
}

NotifySocket::NotifySocket(std::string address) : address_(std::move(address)) {}

std::error_code NotifySocket::Send(std::string_view assignments) const {
  if (!enabled()) return {};
  sockaddr_un addr;
  socklen_t length = 0;
  if (std::error_code err = MakeAddress(address_, &addr, &length)) return err;

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno(errno);
  ssize_t sent;
  do {
    sent = ::sendto(fd, assignments.data(), assignments.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) return Errno(sendErrno);
  return {};
}

std::error_code NotifySocket::Ready(std::string_view status) const {
  return Send("READY=1\nSTATUS=" + OneLine(status));
}

std::error_code NotifySocket::Status(std::string_view status) const {
  return Send("STATUS=" + OneLine(status));
}

std::error_code NotifySocket::Watchdog() const { return Send("WATCHDOG=1"); }

std::error_code NotifySocket::Stopping(std::string_view status) const {
  return Send("STOPPING=1\nSTATUS=" + OneLine(status));
}

std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
    // below 0x20 and blanked.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace robotagent::notify
