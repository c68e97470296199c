// The cloud's end of a reverse tunnel, as the tunnel's tests drive it, over
// either transport: in memory, or a real TLS gRPC connection on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc-tunnel/tunnel_client.h"

namespace robotagent::grpctunnel::testing {

class CloudEnd {
 public:
  virtual ~CloudEnd() = default;
  virtual void Send(const tunnelpb::ClientToServer& frame) = 0;
  // The next frame from the robot, or nullopt after `timeout`.
  virtual std::optional<tunnelpb::ServerToClient> Recv(std::chrono::milliseconds timeout) = 0;
  // Ends the tunnel from the cloud: cleanly, or with an error status.
  virtual void End(Error err) = 0;
  // Waits until the robot has half-closed its side.
  virtual bool WaitRobotClosed(std::chrono::milliseconds timeout) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The robot's TunnelService client.
  virtual std::shared_ptr<TunnelServiceClient> client() = 0;
  // The cloud's end of the next tunnel the robot opens.
  virtual std::unique_ptr<CloudEnd> Accept(std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<Transport> MakeMemoryTransport();
// Defined by the gRPC transport's source, which only builds that link the
// cloud peer include.
std::unique_ptr<Transport> MakeGrpcTransport();

}  // namespace robotagent::grpctunnel::testing
