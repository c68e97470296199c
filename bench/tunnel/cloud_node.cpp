/*
 * Runs robot-cloud as a child process and observes it through the robots' directory on its gateway
 * port. CloudNode::Start picks two ports, launches the binary, opens a TLS channel and polls until
 * the directory answers. Robots takes one snapshot of that directory; Start and both Await
 * functions are polling loops around it, each with a deadline on the steady clock, so changes to
 * the system time don't affect them.
 */
#include "bench/tunnel/cloud_node.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "bench/common/directory_call.h"
#include "bench/tunnel/ping_client.h"
#include "cloud/robot_tunnel.pb.h"

namespace robotagent::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pause between looks in the Await functions; it limits how late a robot's arrival or departure is
// noticed, on top of the call itself.
constexpr auto kLookPeriod = std::chrono::milliseconds(5);

// A TCP port of 127.0.0.1 that no socket uses now: the system's choice for
// a socket bound to port 0, closed again at once. Another process could
// take it before robot-cloud binds it, which then fails to start and says
// so in its log. 0 when no socket could be made.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  // After the bind, getsockname fills in the port the system chose. If either call fails, `port`
  // stays 0, which the caller treats as failure.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // The address holds the port in network byte order.
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

std::optional<std::string> FindRobotCloud(const std::string& explicit_path, std::string* error) {
  std::error_code ec;
  fs::path path = explicit_path;
  // The robot-cloud of this build tree, as CMake named it.
  if (path.empty()) path = TUNNEL_BENCH_ROBOT_CLOUD;
  path = fs::absolute(path, ec);
  if (ec || !fs::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0) {
    *error = "no robot-cloud executable at " + path.string() +
             " (build the robot-cloud target in this build tree, or name it with --robot-cloud "
             "PATH)";
    return std::nullopt;
  }
  // Links are resolved, so the result no longer depends on the working directory or on a link that
  // is changed later.
  return fs::canonical(path, ec).string();
}

std::unique_ptr<CloudNode> CloudNode::Start(const std::string& robot_cloud,
                                            const testsupport::TempDir& dir, std::string* error) {
  std::unique_ptr<CloudNode> node(new CloudNode());
  node->tunnel_port_ = FreeLoopbackPort();
  node->gateway_port_ = FreeLoopbackPort();
  // The first probe socket is closed before the second is opened, so the system may hand out the
  // same port twice; robot-cloud could not listen on it for both roles.
  if (node->tunnel_port_ == 0 || node->gateway_port_ == 0 ||
      node->tunnel_port_ == node->gateway_port_) {
    *error = "no free loopback ports for robot-cloud";
    return nullptr;
  }
  const std::string cert = dir / "server.pem";
  const std::string key = dir / "server.key";
  // Set before the launch because LogTail reads this path when a later step fails.
  node->log_file_ = dir / "robot-cloud.log";
  // Its standard input is /dev/null (the launcher's): with --expose it then
  // serves until stopped and reads no command.
  node->child_ =
      StartLogged(robot_cloud,
                  {"--listen", "127.0.0.1:" + std::to_string(node->tunnel_port_), "--cert", cert,
                   "--key", key, "--expose", "127.0.0.1:" + std::to_string(node->gateway_port_),
                   "--expose-cert", cert, "--expose-key", key},
                  node->log_file_, error);
  if (node->child_ == nullptr) return nullptr;
  // The gateway presents the run's own certificate, so the client has to be given this CA to
  // verify it. From here on, an early return destroys `node` and with it the owner of the child
  // process.
  auto ca = base::ReadFile(dir / "ca.pem");
  if (!ca) {
    *error = "cannot read " + (dir / "ca.pem");
    return nullptr;
  }
  node->directory_ = DialTls(node->gateway_target(), *ca);
  // Up once its directory answers: the gateway listens after the robots'
  // port does.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string how;
    // Asked before each look, so a process that failed to bind its port is reported at once with
    // its log instead of using up the 20 s.
    if (!node->Running(&how)) {
      *error = "robot-cloud ended (" + how + "):\n" + node->LogTail();
      return nullptr;
    }
    std::string last_error;
    if (node->Robots(&last_error)) return node;
    // Tested only between calls. A directory call may itself take up to 10 s, so Start can return
    // somewhat later than the limit.
    if (Clock::now() >= deadline) {
      *error = "robot-cloud's directory did not answer within 20 s (" + last_error + "):\n" +
               node->LogTail();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string CloudNode::gateway_target() const {
  return "localhost:" + std::to_string(gateway_port_);
}

std::optional<std::map<std::string, bool>> CloudNode::Robots(std::string* error) {
  robot_tunnel::ListRobotsResponse response;
  const grpc::Status status =
      CallDirectory(directory_, "ListRobots", robot_tunnel::ListRobotsRequest(), &response,
                    std::chrono::seconds(10));
  if (!status.ok()) {
    *error = "ListRobots: " + status.error_message();
    return std::nullopt;
  }
  std::map<std::string, bool> robots;
  for (const auto& [key, robot] : response.robots()) {
    bool reflected = false;
    for (const auto& [name, service] : robot.services()) {
      // One service with methods is enough: services with 0 and 3 methods give true, while a robot
      // with no services yet, or only empty ones, gives false.
      reflected = reflected || service.methods_size() > 0;
    }
    robots[key] = reflected;
  }
  return robots;
}

std::optional<std::string> CloudNode::AwaitOneRobot(
    std::chrono::milliseconds timeout, const std::function<bool(std::string*)>& still_running,
    std::string* error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto robots = Robots(error);
    // A single robot whose services are still unread keeps the loop waiting, and so do two robots,
    // since it would be unclear which key to return.
    if (robots && robots->size() == 1 && robots->begin()->second) return robots->begin()->first;
    // Comes after the look, so a robot that is already complete is returned without asking. The
    // callback gets `error` to write its reason into.
    if (!still_running(error)) return std::nullopt;
    // The count in the message helps tell the cases apart: "it held 1" means the robot was there
    // but its services had not been read.
    if (Clock::now() >= deadline) {
      *error = "robot-cloud held no robot with its services read within " +
               std::to_string(timeout.count()) + " ms" +
               (robots ? " (it held " + std::to_string(robots->size()) + ")" : ": " + *error);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLookPeriod);
  }
}

bool CloudNode::AwaitNoRobot(std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto robots = Robots(error);
    // A failed call is not taken for an empty directory; it leads to another look. Since the look
    // comes before the deadline test, even a zero timeout gets one.
    if (robots && robots->empty()) return true;
    if (Clock::now() >= deadline) {
      *error = "robot-cloud still held " +
               (robots ? std::to_string(robots->size()) + " robots" : "?") + " after " +
               std::to_string(timeout.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(kLookPeriod);
  }
}

std::string CloudNode::LogTail(std::size_t max_bytes) const {
  // Reads the whole file and then cuts it; a missing log gives an empty string, so error messages
  // can append the result unchecked.
  const std::string log = base::ReadFile(log_file_).value_or("");
  return log.size() <= max_bytes ? log : "..." + log.substr(log.size() - max_bytes);
}

}  // namespace robotagent::bench
