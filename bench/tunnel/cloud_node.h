// The real robot-cloud binary as the benchmarks' cloud node: the robots'
// tunnels arrive on one loopback port, and its gateway (--expose, TLS with
// the run's certificate) serves any gRPC client on another. Used through
// its documented flags and interfaces only (robot-cloud/README.md): the
// gateway, and the robots' directory on the gateway's port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "bench/common/children.h"
#include "tests/support/temp_dir.h"

namespace robotagent::bench {

// The robot-cloud to run: `explicit_path` when not empty, else the one of
// the benchmark's build tree. nullopt and `error` when it is not an
// executable file.
std::optional<std::string> FindRobotCloud(const std::string& explicit_path, std::string* error);

// One robot-cloud process. Not thread-safe: one owner, the thread that
// lives longest (the process ends with it).
class CloudNode {
 public:
  // Starts `robot_cloud` with the certificate and key in `dir` for both
  // ports, each a free loopback port, its standard output and error going
  // to `dir`/robot-cloud.log; returns once its gateway answers the
  // directory. nullptr and `error` when it does not come up within 20 s.
  static std::unique_ptr<CloudNode> Start(const std::string& robot_cloud,
                                          const testsupport::TempDir& dir, std::string* error);

  pid_t pid() const { return child_->pid(); }
  // The port robots' tunnels arrive on (agent.ini's [tunnel] Host is
  // localhost:PORT).
  int tunnel_port() const { return tunnel_port_; }
  // What a gRPC client dials for the gateway, e.g. "localhost:40123".
  std::string gateway_target() const;

  // The directory's records by robot key, each true once the node has read
  // that robot's reflection (a service with methods); nullopt and `error`
  // when the directory does not answer within 10 s.
  std::optional<std::map<std::string, bool>> Robots(std::string* error);

  // Waits until the directory holds exactly one robot whose reflection the
  // node has read, and returns its key; nullopt and `error` after
  // `timeout`, or when `still_running` (asked between looks) says no.
  std::optional<std::string> AwaitOneRobot(std::chrono::milliseconds timeout,
                                           const std::function<bool(std::string*)>& still_running,
                                           std::string* error);
  // Waits until the directory holds no robot; false and `error` after
  // `timeout`.
  bool AwaitNoRobot(std::chrono::milliseconds timeout, std::string* error);

  // True while the process runs; else `how` says how it ended.
  bool Running(std::string* how) { return child_->Running(how); }
  // SIGTERM, then SIGKILL after a grace period.
  void Stop() { child_->Stop(); }
  // The last `max_bytes` of its log, for error messages.
  std::string LogTail(std::size_t max_bytes = 4096) const;

 private:
  CloudNode() = default;

  std::unique_ptr<ChildProcess> child_;
  std::string log_file_;
  int tunnel_port_ = 0;
  int gateway_port_ = 0;
  std::shared_ptr<grpc::Channel> directory_;  // TLS to the gateway's port
};

}  // namespace robotagent::bench
