/*
 * Adapts the in-memory tunnel to the transport-neutral interfaces the tests drive. One shared
 * client both opens tunnels for the robot and queues them for Accept, which wraps each in a handle
 * that forwards calls to it.
 */
#include "grpc-tunnel/testing/cloud_end.h"

#include "grpc-tunnel/testing/memory_tunnel.h"

namespace robotagent::grpctunnel::testing {
namespace {

class MemoryCloudEnd : public CloudEnd {
 public:
  explicit MemoryCloudEnd(std::shared_ptr<MemoryTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  void Send(const tunnelpb::ClientToServer& frame) override { tunnel_->CloudSend(frame); }
  std::optional<tunnelpb::ServerToClient> Recv(std::chrono::milliseconds timeout) override {
    return tunnel_->CloudRecv(timeout);
  }
  void End(Error err) override { tunnel_->CloudEnd(std::move(err)); }
  bool WaitRobotClosed(std::chrono::milliseconds timeout) override {
    return tunnel_->WaitRobotClosed(timeout);
  }

 private:
  std::shared_ptr<MemoryTunnel> tunnel_;
};

class MemoryTransport : public Transport {
 public:
  std::shared_ptr<TunnelServiceClient> client() override { return client_; }
  std::unique_ptr<CloudEnd> Accept(std::chrono::milliseconds timeout) override {
    auto tunnel = client_->Accept(timeout);
    // Null means no tunnel was opened within the timeout. Otherwise the handle shares ownership,
    // so the tunnel stays alive even if the robot drops its stream first.
    return tunnel ? std::make_unique<MemoryCloudEnd>(tunnel) : nullptr;
  }

 private:
  std::shared_ptr<MemoryTunnelClient> client_ = std::make_shared<MemoryTunnelClient>();
};

}  // namespace

std::unique_ptr<Transport> MakeMemoryTransport() { return std::make_unique<MemoryTransport>(); }

}  // namespace robotagent::grpctunnel::testing
