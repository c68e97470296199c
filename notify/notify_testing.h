// Test helper: an AF_UNIX datagram socket that plays the service manager's
// end of the notification protocol. For tests only; one test thread.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace robotagent::notify::testing {

enum class AddressKind { kPath, kAbstract };

// An AF_UNIX datagram socket that plays the service manager.
class ManagerSocket {
 public:
  explicit ManagerSocket(AddressKind kind) {
    static int counter = 0;
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (kind == AddressKind::kPath) {
      if (!dir_.ok()) return;
      address_ = dir_ / "notify";
    } else {
      address_ = "@robot-agent-notify-test-" + unique;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + address_.size();
    if (kind == AddressKind::kAbstract) {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;
  ~ManagerSocket() { Close(); }

  // Stops listening; a path stays in the file system.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool bound() const { return bound_; }
  // As NOTIFY_SOCKET names it.
  const std::string& address() const { return address_; }

  // The next datagram; nullopt when none comes in time.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd pfd = {fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  testsupport::TempDir dir_{"notify-test"};
  std::string address_;
};

}  // namespace robotagent::notify::testing
