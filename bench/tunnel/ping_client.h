// The load side's view of one Ping: the same call made either straight to a
// gRPC server or through a reverse tunnel, so every figure is measured with
// the same loop both ways.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>

#include "bench/tunnel/ping_loop.h"
#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::bench {

// Thread safety: Ping may be called from any number of threads at once; the
// calls share one connection (one channel, or one tunnel).
class PingClient {
 public:
  virtual ~PingClient() = default;
  // Sends `payload` as PingRequest.data and waits for the echo. Empty on
  // success, else what went wrong; `echoed` receives PingResponse.data.
  virtual std::string Ping(const std::string& payload, std::string* echoed) = 0;
  // Calls driven by their closes instead of by waiting threads, when this
  // client makes them so (see PingLoop); nullptr otherwise.
  virtual std::shared_ptr<PingLoop> Loop(const std::string& /*payload*/) { return nullptr; }
};

// A TLS channel to `target` that trusts `ca_pem` and accepts messages of any
// size (the bulk figures echo 16 MiB in one message).
std::shared_ptr<grpc::Channel> DialTls(const std::string& target, const std::string& ca_pem);

// Request metadata every call carries, as (key, value) pairs.
using CallMetadata = std::vector<std::pair<std::string, std::string>>;

// Calls robot_ping.RobotPingService/Ping with the generated stub, each call
// with `metadata` (robot-cloud's gateway reads the robot's name from it).
std::unique_ptr<PingClient> NewDirectPingClient(std::shared_ptr<grpc::Channel> channel,
                                                CallMetadata metadata = {});

// How the cloud's end makes its calls.
struct TunnelLoad {
  // 0: each request goes out as one frame (Tunnel::UnaryCall); otherwise it
  // is cut into frames of at most this many bytes.
  std::size_t request_chunk = 0;
  // The latency and calls/s phases drive their calls by their closes
  // (Loop), as robot-cloud forwards calls, instead of a blocked caller
  // thread per call in flight.
  bool driven = false;
};

// Calls the robot's Ping through `tunnel`.
std::unique_ptr<PingClient> NewTunnelPingClient(std::shared_ptr<cloud::Tunnel> tunnel,
                                                TunnelLoad load);

}  // namespace robotagent::bench
