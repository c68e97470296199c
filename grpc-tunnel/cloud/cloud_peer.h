// The cloud's end of robot reverse tunnels, for tests, benchmarks and the
// operator tool: a TLS gRPC server that implements
// "/grpctunnel.v1.TunnelService/OpenReverseTunnel" and hands every tunnel a
// robot opens to its user.
//
// Typical test:
//   std::string error;
//   auto peer = CloudPeer::Start({.server_cert_pem = cert, .server_key_pem = key}, &error);
//   ... start the robot against "localhost:" + std::to_string(peer->port()) ...
//   auto tunnel = peer->AcceptTunnel(std::chrono::seconds(10));
//   auto result = tunnel->UnaryCall("/robot_ping.RobotPingService/Ping", bytes, {}, 5s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc-tunnel/cloud/tunnel.h"

namespace grpc {
class Server;
}

namespace robotagent::cloud {

struct PeerOptions {
  // host:port to listen on; port 0 lets the system choose (see port()).
  std::string listen_address = "127.0.0.1:0";
  // The server's certificate chain and private key, PEM.
  std::string server_cert_pem;
  std::string server_key_pem;
  // End a tunnel with OK as soon as the robot half-closes it, instead of
  // leaving that to the user.
  bool end_when_robot_closes = false;
  // Frames from the robot that wait for Tunnel::Recv, per tunnel, before the
  // tunnel stops reading from the robot.
  std::size_t inbound_frame_limit = 1024;
};

// Thread safety: every method may be called from any thread at the same
// time as any other. Shutdown may run while other threads wait in
// AcceptTunnel (they then return null) or use tunnels (their waits end as
// the tunnels end).
class CloudPeer {
 public:
  // Starts listening. nullptr and a readable `error` when the credentials are
  // unusable or the address cannot be bound.
  static std::unique_ptr<CloudPeer> Start(const PeerOptions& options, std::string* error);

  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;
  // Shuts down.
  ~CloudPeer();

  // The port actually bound.
  int port() const { return port_; }

  // The next tunnel opened by a robot and not yet accepted, in order of
  // arrival; nullptr on timeout or once the peer is shut down.
  std::shared_ptr<Tunnel> AcceptTunnel(std::chrono::milliseconds timeout);

  // Every tunnel whose gRPC call is not over yet, accepted or not, in order
  // of arrival.
  std::vector<std::shared_ptr<Tunnel>> Tunnels() const;

  // Ends every tunnel with UNAVAILABLE, stops the server (calls still open
  // after a one-second grace are cancelled) and joins the tunnels'
  // demultiplexer threads. Idempotent. Tunnel handles held elsewhere stay
  // valid and report the ended state.
  void Shutdown();

 private:
  class Service;

  CloudPeer() = default;
  // Called on gRPC threads for each arriving tunnel. False once shut down.
  bool AddTunnel(std::shared_ptr<Tunnel> tunnel);
  uint64_t NextTunnelId();

  PeerOptions options_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  std::mutex shutdown_mu_;  // serialises Shutdown; taken before mu_

  mutable std::mutex mu_;
  std::condition_variable accept_cv_;  // signalled when pending_ grows or on shutdown
  // State below is guarded by mu_.
  bool shutting_down_ = false;
  uint64_t next_tunnel_id_ = 1;
  std::deque<std::shared_ptr<Tunnel>> pending_;   // not yet accepted
  std::vector<std::shared_ptr<Tunnel>> tunnels_;  // every tunnel not yet seen over
};

}  // namespace robotagent::cloud
