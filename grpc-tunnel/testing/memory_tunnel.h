// An in-memory reverse tunnel for tests and fuzzing: the robot side is a
// ReverseTunnelClientStream handed out by a TunnelServiceClient, the cloud
// side a frame-level handle. No gRPC, so it runs under ThreadSanitizer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "grpc-tunnel/tunnel_client.h"

namespace robotagent::grpctunnel::testing {

class MemoryTunnel : public ReverseTunnelClientStream {
 public:
  explicit MemoryTunnel(const std::shared_ptr<grpctunnel::Context>& caller);

  // Robot side. Frames written are decoded back, so the cloud side sees
  // exactly the bytes the robot would put on the wire.
  std::shared_ptr<grpctunnel::Context> CallContext() override { return ctx_; }
  Error Recv(tunnelpb::ClientToServer* frame) override;
  Error Write(const wire::OutFrame& frame, bool more) override;
  Error CloseSend() override;

  // Cloud side; all thread-safe.
  // Makes the robot's writes wait while `frames` frames are unread, as a
  // transport's flow control does when the cloud reads slowly (0: no limit).
  void SetWindow(size_t frames);
  void CloudSend(tunnelpb::ClientToServer frame);
  // Ends the tunnel: the robot's Recv returns `err` (end-of-stream when none)
  // once the frames already sent are read.
  void CloudEnd(Error err = Error());
  std::optional<tunnelpb::ServerToClient> CloudRecv(std::chrono::milliseconds timeout);
  bool WaitRobotClosed(std::chrono::milliseconds timeout);
  int closeSendCalls();
  const Metadata& openingMetadata() const { return opening_md_; }

 private:
  std::shared_ptr<grpctunnel::Context> ctx_;
  Metadata opening_md_;
  std::optional<CancelWaker> waker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<tunnelpb::ClientToServer> to_robot_;  // guarded by mu_
  std::deque<tunnelpb::ServerToClient> to_cloud_;  // guarded by mu_
  bool cloud_ended_ = false;                       // guarded by mu_
  Error cloud_end_err_;                            // guarded by mu_
  bool robot_closed_ = false;                      // guarded by mu_
  int close_send_calls_ = 0;                       // guarded by mu_
  size_t window_ = 0;                              // guarded by mu_
};

// Hands out MemoryTunnels; the test takes each one with Accept.
class MemoryTunnelClient : public TunnelServiceClient {
 public:
  OpenedTunnel OpenReverseTunnel(const std::shared_ptr<grpctunnel::Context>& ctx) override;
  std::shared_ptr<MemoryTunnel> Accept(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<MemoryTunnel>> opened_;  // guarded by mu_
};

}  // namespace robotagent::grpctunnel::testing
