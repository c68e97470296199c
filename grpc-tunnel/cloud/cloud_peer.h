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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "grpc-tunnel/cloud/io_queue.h"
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
  // When set (PEM), robots must present a client certificate signed by this
  // CA (or a chain to it), checked in the TLS handshake: a robot without
  // one never reaches the peer. Each tunnel then names its robot by the
  // certificate's subject common name (Tunnel::robot_identity). Empty (the
  // default): robots present none, and the port takes any client.
  std::string robot_ca_pem = {};
  // End a tunnel with OK as soon as the robot half-closes it, instead of
  // leaving that to the user.
  bool end_when_robot_closes = false;
  // Frames from the robot that wait for Tunnel::Recv, per tunnel, before the
  // tunnel stops reading from the robot.
  std::size_t inbound_frame_limit = 1024;
  // Bytes of response messages one call may hold at once (the message being
  // reassembled, and those not yet read by a call without an observer). A
  // robot that sends more ends the call with RESOURCE_EXHAUSTED and a cancel.
  // The default for calls whose caller sets none (CallOptions::buffer_limit).
  std::size_t call_buffer_limit = 64u << 20;
  // Bytes of a robot's frames one tunnel may hold at once, all its calls'
  // together (messages being reassembled, messages not yet read, frames
  // waiting for Recv, stray frames; see Tunnel::held_bytes). The call whose
  // frame would go over ends with RESOURCE_EXHAUSTED and a cancel to the
  // robot; at the raw level the tunnel stops reading instead. 64 MiB: one
  // message as large as a call may take by default must fit, and a robot
  // that opens many calls cannot multiply the per-call limit.
  std::size_t tunnel_buffer_limit = 64u << 20;
  // Bytes of frames one tunnel may hold queued for the robot and not yet
  // written (see Tunnel::unsent_bytes). Past it TunnelCall::SendMessage
  // refuses messages, and a sender that waits for each message's `sent`
  // waits for room: a robot that reads slowly slows its senders down
  // instead of making the cloud buffer for them. 64 MiB: as much as a
  // robot may make a tunnel hold the other way (tunnel_buffer_limit), and
  // far above what waits for a robot that reads (gRPC takes 1 MiB of hinted
  // writes before one waits for the wire), so only a robot that stops
  // reading meets it.
  std::size_t tunnel_send_limit = 64u << 20;
  // How long a call cancelled by TunnelCall::Cancel waits for the robot's
  // close before it ends with CANCELLED and is forgotten (later frames for
  // its stream ID are strays). A robot answers a cancel at once; 10 s
  // leaves room for a cancel queued behind a slow link's backlog, and
  // bounds what a robot that never answers keeps alive.
  std::chrono::milliseconds cancel_grace{10000};
  // Tunnels one robot connection may carry at once (HTTP/2's
  // MAX_CONCURRENT_STREAMS): a robot opens one; 4 leaves room for the old
  // and new tunnels of a robot that reconnects over a connection gRPC
  // shares between its channels. A robot that opens more waits for one to
  // end (its gRPC holds the call) or, ignoring the setting, has them refused.
  int max_tunnels_per_connection = 4;
  // A robot connection with no tunnel for this long is closed (GOAWAY; a
  // robot dials again when it needs one). A robot opens its tunnel as soon
  // as it is connected, so a minute without one is a connection nobody uses.
  std::chrono::milliseconds idle_connection_timeout{60000};
  // A connection whose TLS handshake has not finished within this is closed.
  // A handshake takes a few round trips, but in a reconnect storm (a node
  // restarted under thousands of robots) handshakes wait their turn for the
  // node's CPU: a timeout shorter than that wait closes connections the node
  // has already spent work on, whose robots then dial again, and the storm
  // never ends. 60 s lets a storm drain while a peer that opens sockets and
  // says nothing still holds them for half gRPC's default of 120 s; the
  // descriptors such peers can take are bounded apart from this (robots are
  // refused before descriptors run out).
  std::chrono::milliseconds handshake_timeout{60000};
  // The shortest interval between HTTP/2 pings a robot may send while no
  // data flows (its keepalive) without being cut off (see CloudPeer::Start).
  std::chrono::milliseconds min_robot_ping_interval{5000};
  // Called for each tunnel a robot opens, once it is in Tunnels(), on the
  // peer's thread that took its arrival, with no lock of the peer held; not called for
  // tunnels refused at shutdown. Must not block (it delays the robot's
  // tunnel). May be empty. Pair it with Tunnel::OnRobotClosed to follow the
  // list of robots without polling.
  std::function<void(const std::shared_ptr<Tunnel>&)> on_tunnel = nullptr;
  // Threads that run the tunnels' gRPC events (arrivals, reads, writes),
  // each with a completion queue of its own; a tunnel stays on the thread it
  // arrived on. One keeps a call's events off other threads: gRPC hands its
  // polling role to another waiting thread on every wake-up, so more threads
  // pay in thread switches what they may win in parallel work.
  std::size_t io_threads = 1;
};

// Thread safety: every method may be called from any thread at the same
// time as any other. Shutdown may run while other threads wait in
// AcceptTunnel (they then return null) or use tunnels (their waits end as
// the tunnels end). The peer runs `io_threads` threads of its own, shared by
// all its tunnels: none per tunnel or per call.
//
// What every robot connection gets besides the options: messages compressed
// by a robot are refused (the tunnel's call ends with an error), since a
// small compressed message may expand to many MiB before any limit here
// sees it; and one frame from a robot may be at most kMaxRobotFrameBytes.
class CloudPeer {
 public:
  // A robot cuts messages into frames of at most 16 KiB of data
  // (wire::kMaxChunk); a frame also carries a call's headers, or its
  // trailers and status, which gRPC limits to 8 KiB by default
  // (GRPC_ARG_MAX_METADATA_SIZE) where the robot took them from a local
  // service: some 25 KiB in all. 256 KiB leaves a wide margin for a robot
  // that cuts differently or carries larger metadata, and keeps what one
  // frame may make gRPC buffer small. A larger frame ends the tunnel with
  // RESOURCE_EXHAUSTED.
  static constexpr int kMaxRobotFrameBytes = 256 << 10;

  // Starts listening. nullptr and a readable `error` when the credentials are
  // unusable or the address cannot be bound. Never blocks on a robot.
  static std::unique_ptr<CloudPeer> Start(const PeerOptions& options, std::string* error);

  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;
  // Shuts down.
  ~CloudPeer();

  // The port actually bound.
  int port() const { return port_; }

  // The I/O threads' queues, for a server of the same process whose calls
  // go through the tunnels: its calls' operations then run on the same
  // thread as their tunnels' (io_queue.h). Such a server registers how it
  // stops (AddQueueUser): the peer's Shutdown waits for every operation on
  // the queues, and a server's requests for calls end only when it stops.
  std::vector<IoQueue> io_queues() const;
  // `stop` shuts a server that uses io_queues() down and returns once its
  // last operation is done; Shutdown runs it first, once, unless it was
  // removed before. The server removes it (with the id returned) before it
  // goes, which waits while Shutdown runs it.
  uint64_t AddQueueUser(std::function<void()> stop) EXCLUDES(users_mu_);
  void RemoveQueueUser(uint64_t id) EXCLUDES(users_mu_);

  // The next tunnel opened by a robot and not yet accepted, in order of
  // arrival; nullptr on timeout or once the peer is shut down. Blocks up to
  // `timeout`.
  std::shared_ptr<Tunnel> AcceptTunnel(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Every tunnel whose gRPC call is not over yet, accepted or not, in order
  // of arrival. Never blocks.
  std::vector<std::shared_ptr<Tunnel>> Tunnels() const EXCLUDES(mu_);

  // Ends every tunnel with UNAVAILABLE (which ends their calls) and stops the
  // server; blocks until its calls are over (calls still open after a
  // one-second grace are cancelled). Idempotent. Tunnel handles held
  // elsewhere stay valid and report the ended state.
  void Shutdown() EXCLUDES(shutdown_mu_, users_mu_, mu_);

 private:
  // The gRPC service, its completion queues and the I/O threads.
  struct Io;
  // Ended tunnels are swept out of tunnels_ from this many on.
  static constexpr std::size_t kFirstSweep = 64;

  CloudPeer() = default;
  // Called on the I/O threads for each arriving tunnel. False once shut down.
  bool AddTunnel(std::shared_ptr<Tunnel> tunnel) EXCLUDES(mu_);
  uint64_t NextTunnelId() EXCLUDES(mu_);

  PeerOptions options_;
  int port_ = 0;
  std::unique_ptr<Io> io_;
  std::unique_ptr<grpc::Server> server_;

  base::Mutex shutdown_mu_ ACQUIRED_BEFORE(users_mu_, mu_);  // serialises Shutdown

  // Held while a user's stop runs; never taken on an I/O thread.
  base::Mutex users_mu_ ACQUIRED_BEFORE(mu_);
  std::map<uint64_t, std::function<void()>> users_ GUARDED_BY(users_mu_);
  uint64_t next_user_id_ GUARDED_BY(users_mu_) = 1;

  mutable base::Mutex mu_;
  base::CondVar accept_cv_;  // signalled when pending_ grows or on shutdown
  bool shutting_down_ GUARDED_BY(mu_) = false;
  uint64_t next_tunnel_id_ GUARDED_BY(mu_) = 1;
  std::deque<std::shared_ptr<Tunnel>> pending_ GUARDED_BY(mu_);   // not yet accepted
  std::vector<std::shared_ptr<Tunnel>> tunnels_ GUARDED_BY(mu_);  // every tunnel not yet seen over
  // The size of tunnels_ at which the next arrival sweeps out ended ones.
  std::size_t sweep_at_ GUARDED_BY(mu_) = kFirstSweep;
};

}  // namespace robotagent::cloud
