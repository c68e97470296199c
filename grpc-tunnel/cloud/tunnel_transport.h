// Internal to the cloud end: what a Tunnel starts on the gRPC call that
// carries it, apart from gRPC, so that a test or a fuzz target can play the
// call's events (testing/tunnel_driver.h) while the peer's I/O threads play
// them for real (tunnel_reactor.h).
#pragma once

#include <chrono>

#include <grpcpp/support/status.h>

#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::cloud {

// The Tunnel calls these with its lock held, from any thread; none blocks
// or calls back into the Tunnel. Each asks for one event, which the
// transport delivers later, never from inside the call:
//  - ReadNext: Tunnel::OnReadDone with the robot's next frame (at most one
//    read outstanding);
//  - Write: Tunnel::OnWriteDone (one write at a time; the frame stays where
//    it is until then);
//  - FinishWith: the end of the call, after which the Tunnel starts nothing;
//  - WakeAt: Tunnel::OnWake at `deadline` or a little later (at most one
//    outstanding; none comes once the call is over).
// When the call is over the transport calls Tunnel::OnCancel (if it was
// cancelled) and then Tunnel::OnDone, after which it is never used again.
class TunnelTransport {
 public:
  virtual void ReadNext() = 0;
  // more_follows: another frame is queued behind this one.
  virtual void Write(const tunnelpb::ClientToServer* frame, bool more_follows) = 0;
  virtual void FinishWith(const grpc::Status& status) = 0;
  virtual void WakeAt(std::chrono::steady_clock::time_point deadline) = 0;

 protected:
  ~TunnelTransport() = default;
};

}  // namespace robotagent::cloud
