// Drives a Tunnel without gRPC: the test plays the events of the tunnel's
// gRPC call (a frame read, a write done, the call's end) by hand, on its own
// thread, and sees what the Tunnel asked of the call. For unit tests that
// need an exact order of events, and for the fuzz target, which runs
// thousands of tunnels a second this way with no thread or socket.
//
// Threads: the events (Read, EndReads, CompleteWrite, End) come from one
// thread at a time, as the peer's I/O thread delivers them; the tunnel's
// own methods may be called from any thread meanwhile. The queries may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "grpc-tunnel/cloud/tunnel_transport.h"

namespace robotagent::cloud::testing {

class TunnelDriver final : public TunnelTransport {
 public:
  explicit TunnelDriver(const TunnelSettings& settings = {}, const Metadata& opening = {});
  // Ends the call as End does, if that has not happened.
  ~TunnelDriver();
  TunnelDriver(const TunnelDriver&) = delete;
  TunnelDriver& operator=(const TunnelDriver&) = delete;

  const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }

  // ---- Events of the call ----

  // Hands the robot's next frame to the tunnel when it asked for one; false
  // (the frame is not delivered) when no read is outstanding.
  bool Read(const tunnelpb::ServerToClient& frame) EXCLUDES(mu_);
  // The robot half-closed: the outstanding read fails. False when none was.
  bool EndReads() EXCLUDES(mu_);
  // The write in flight is done (`ok`: gRPC took it). False when none was.
  bool CompleteWrite(bool ok) EXCLUDES(mu_);
  // Completes every write the tunnel starts, successfully, until none is in
  // flight; the frames written, in order.
  std::vector<tunnelpb::ClientToServer> CompleteWrites() EXCLUDES(mu_);
  // The alarm the tunnel asked for goes off: OnWake. False when none was
  // asked for.
  bool Wake() EXCLUDES(mu_);
  // The call is over, as gRPC ends it: the outstanding read and write fail,
  // a cancel is reported when `cancelled`, and the tunnel is done. Once.
  void End(bool cancelled) EXCLUDES(mu_);

  // ---- What the tunnel asked for ----

  bool read_pending() const EXCLUDES(mu_);
  // The frame being written, serialised; nullopt when no write is in flight.
  std::optional<std::string> write_in_flight() const EXCLUDES(mu_);
  // The status the tunnel finished its call with; nullopt before.
  std::optional<grpc::Status> finished() const EXCLUDES(mu_);
  // When the tunnel asked to be woken; nullopt when it did not.
  std::optional<std::chrono::steady_clock::time_point> wake_at() const EXCLUDES(mu_);

  // TunnelTransport, called by the tunnel.
  void ReadNext() override EXCLUDES(mu_);
  void Write(const tunnelpb::ClientToServer* frame, bool more_follows) override EXCLUDES(mu_);
  void FinishWith(const grpc::Status& status) override EXCLUDES(mu_);
  void WakeAt(std::chrono::steady_clock::time_point deadline) override EXCLUDES(mu_);

 private:
  std::shared_ptr<Tunnel> tunnel_;
  mutable base::Mutex mu_;
  bool read_pending_ GUARDED_BY(mu_) = false;
  const tunnelpb::ClientToServer* writing_ GUARDED_BY(mu_) = nullptr;
  std::optional<grpc::Status> finished_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> wake_at_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace robotagent::cloud::testing
