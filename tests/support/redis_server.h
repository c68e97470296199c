// Debian's redis-server for one test: on a free loopback port, with no
// persistence, stopped with the object. Header-only, like temp_dir.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace robotagent::testsupport {

inline constexpr char kRedisServerPath[] = "/usr/bin/redis-server";

// A loopback TCP port free at the time of the call; 0 when none could be had.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class RedisServer {
 public:
  static bool Installed() { return std::filesystem::exists(kRedisServerPath); }

  // Starts redis-server on 127.0.0.1:`port` (with `extra` arguments, such
  // as "--requirepass" "secret") and waits (up to `wait`) until it accepts
  // connections; null with `error` otherwise.
  static std::unique_ptr<ChildProcess> Start(int port, std::chrono::milliseconds wait,
                                             std::string* error,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        kRedisServerPath, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
        "--appendonly",   "no",     "--protected-mode",   "yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto redis =
        ChildProcess::Start({.argv = argv, .env = EnvironmentWith({}), .cwd = "/tmp"}, error);
    if (redis == nullptr) return nullptr;
    if (!redis->ReadUntil(
            [](const std::string& out, const std::string&) {
              return out.find("Ready to accept connections") != std::string::npos;
            },
            wait)) {
      *error = "redis-server did not get ready: " + redis->Stdout() + redis->Stderr();
      return nullptr;
    }
    return redis;
  }
};

}  // namespace robotagent::testsupport
