/*
 * Passes frames between the robot and a test through two queues inside one process. A single mutex
 * and condition variable serve all of a tunnel's waiters, so a wake-up goes to everyone and each
 * waiter rechecks its own condition. The client queues every tunnel it opens for Accept, and both
 * sides then share the same object.
 */
#include "grpc-tunnel/testing/memory_tunnel.h"

namespace robotagent::grpctunnel::testing {

MemoryTunnel::MemoryTunnel(const std::shared_ptr<grpctunnel::Context>& caller)
    : ctx_(grpctunnel::Context::WithCancel(caller)), opening_md_(caller->OutgoingMetadata()) {
  // Armed in the body because the callback uses mu_ and cv_, which are constructed after waker_.
  // Taking the lock keeps a cancel from slipping between a waiter's check and its sleep.
  waker_.emplace(ctx_->cancel_state(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

Error MemoryTunnel::CloseSend() {
  std::lock_guard lock(mu_);
  robot_closed_ = true;
  ++close_send_calls_;
  cv_.notify_all();
  return Error();
}

Error MemoryTunnel::Recv(tunnelpb::ClientToServer* frame) {
  std::unique_lock lock(mu_);
  // Queued frames win over any ending: with two frames queued before CloudEnd, two calls return
  // frames and the third returns the ending.
  cv_.wait(lock, [&] { return !to_robot_.empty() || cloud_ended_ || ctx_->Done(); });
  if (!to_robot_.empty()) {
    *frame = std::move(to_robot_.front());
    to_robot_.pop_front();
    return Error();
  }
  Error err = ctx_->Done() ? Error::Status(grpc::StatusCode::CANCELLED, "context canceled")
                           : (cloud_end_err_ ? cloud_end_err_ : Error::EndOfStream());
  // Unlocked first because cancelling may run the waker callback, which takes mu_ itself.
  lock.unlock();
  ctx_->Cancel();
  return err;
}

Error MemoryTunnel::Write(const wire::OutFrame& frame, bool) {
  tunnelpb::ServerToClient decoded;
  if (!decoded.ParseFromString(frame.Flatten())) {
    return Error::Status(grpc::StatusCode::INTERNAL, "the robot wrote an undecodable frame");
  }
  std::unique_lock lock(mu_);
  // With a window of 2 and two unread frames, a third write sleeps until CloudRecv removes one,
  // the window is raised or lifted, or the tunnel ends.
  cv_.wait(lock, [&] {
    return window_ == 0 || to_cloud_.size() < window_ || cloud_ended_ || ctx_->Done();
  });
  if (cloud_ended_ || robot_closed_ || ctx_->Done()) return Error::EndOfStream();
  to_cloud_.push_back(std::move(decoded));
  cv_.notify_all();
  return Error();
}

void MemoryTunnel::SetWindow(size_t frames) {
  std::lock_guard lock(mu_);
  window_ = frames;
  cv_.notify_all();
}

void MemoryTunnel::CloudSend(tunnelpb::ClientToServer frame) {
  std::lock_guard lock(mu_);
  to_robot_.push_back(std::move(frame));
  cv_.notify_all();
}

void MemoryTunnel::CloudEnd(Error err) {
  std::lock_guard lock(mu_);
  cloud_ended_ = true;
  cloud_end_err_ = std::move(err);
  cv_.notify_all();
}

std::optional<tunnelpb::ServerToClient> MemoryTunnel::CloudRecv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Only a frame or the timeout ends this wait; frames queued before the tunnel ended can still be
  // read.
  if (!cv_.wait_for(lock, timeout, [&] { return !to_cloud_.empty(); })) return std::nullopt;
  auto frame = std::move(to_cloud_.front());
  to_cloud_.pop_front();
  cv_.notify_all();  // a write may wait for room
  return frame;
}

bool MemoryTunnel::WaitRobotClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return robot_closed_; });
}

int MemoryTunnel::closeSendCalls() {
  std::lock_guard lock(mu_);
  return close_send_calls_;
}

OpenedTunnel MemoryTunnelClient::OpenReverseTunnel(const std::shared_ptr<grpctunnel::Context>& ctx) {
  auto tunnel = std::make_shared<MemoryTunnel>(ctx);
  std::lock_guard lock(mu_);
  opened_.push_back(tunnel);
  cv_.notify_all();
  return {tunnel, Error()};
}

std::shared_ptr<MemoryTunnel> MemoryTunnelClient::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !opened_.empty(); })) return nullptr;
  auto tunnel = opened_.front();
  opened_.pop_front();
  return tunnel;
}

}  // namespace robotagent::grpctunnel::testing
