#include "grpc-tunnel/cloud/cloud_peer.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "grpc-tunnel/cloud/tunnel_reactor.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::cloud {

using base::MutexLock;

// How many requests for an arriving tunnel each completion queue keeps
// posted, so that a crowd of robots reconnecting at once does not wait for
// the I/O thread to post the next one.
constexpr int kPendingArrivals = 16;
// gRPC's write buffer for each robot connection (see Start).
constexpr int kWriteBufferBytes = 1 << 20;

struct CloudPeer::Io {
  tunnelpb::TunnelService::AsyncService service;
  // The I/O queues, each with a thread and a gate.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::unique_ptr<QueueGate>> gates;
  std::vector<std::unique_ptr<TunnelListener>> listeners;
  std::vector<std::thread> threads;

  // Runs each queue's events on a thread of its own until the queue is shut
  // down and drained. False when the system refused a thread.
  bool Run() {
    for (auto& queue : queues) {
      try {
        threads.emplace_back([q = queue.get()] { RunQueue(q); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    return true;
  }

  // After the server is shut down (every call is over or cancelled by then,
  // but the events that end them may still wait in the queues): ends the
  // threads once they have taken what is left in their queues.
  void Stop() {
    // Events still queued may start more (a write that failed at the cut
    // asks for the Finish); the gates refuse them from here on.
    for (auto& gate : gates) gate->Close();
    for (auto& queue : queues) queue->Shutdown();
    for (auto& thread : threads) thread.join();
    threads.clear();
    // Queues that never had a thread (a failed start) are drained here.
    for (auto& queue : queues) RunQueue(queue.get());
  }
};

std::unique_ptr<CloudPeer> CloudPeer::Start(const PeerOptions& options, std::string* error) {
  std::unique_ptr<CloudPeer> peer(new CloudPeer());
  peer->options_ = options;
  peer->io_ = std::make_unique<Io>();

  const bool robot_certificates = !options.robot_ca_pem.empty();
  grpc::SslServerCredentialsOptions tls(
      robot_certificates ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                         : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back({options.server_key_pem, options.server_cert_pem});
  tls.pem_root_certs = options.robot_ca_pem;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen_address, grpc::SslServerCredentials(tls), &peer->port_);
  builder.RegisterService(&peer->io_->service);
  Io& io = *peer->io_;
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    io.queues.push_back(builder.AddCompletionQueue());
    io.gates.push_back(std::make_unique<QueueGate>());
  }
  // A robot keeps its idle tunnel alive with HTTP/2 pings, and an operator
  // may configure them as often as every 10 seconds. gRPC's default server
  // policy takes a ping without data more often than every 5 minutes as abuse
  // and cuts the connection (GOAWAY "too_many_pings") after two of them, which
  // would make such robots reconnect over and over. Accept pings at the
  // configured interval, also with no call open (a robot between tunnels);
  // a robot that pings faster still gets two strikes and is then cut off.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(options.min_robot_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  // What one robot connection may make the peer spend (see PeerOptions and
  // the class comment).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             std::max(options.max_tunnels_per_connection, 1));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(options.idle_connection_timeout.count()));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(options.handshake_timeout.count()));
  // The buffers an idle connection holds are left at their defaults: an idle robot
  // costs the peer about 105 KiB, nearly all of it gRPC's TLS glue and
  // OpenSSL, and no channel argument of gRPC 1.51 reaches most of it (see
  // bench/README.md, "Idle robots", for the measurements):
  // - OpenSSL's BIO pair (17 KiB each way) and its record buffers (about
  //   17 KiB each way) have fixed sizes; gRPC neither sets the BIO sizes nor
  //   SSL_MODE_RELEASE_BUFFERS, nor lets a caller set them.
  // - GRPC_ARG_TCP_*READ_CHUNK_SIZE: gRPC still reads into blocks of at
  //   least 8 KiB, so smaller chunks change nothing.
  // - GRPC_ARG_TSI_MAX_FRAME_SIZE 4096 saves about 6 KiB per robot but cuts
  //   16 MiB transfers by a third (TLS records of 4 KiB); 8192 saves less
  //   than the figure's spread.
  // - HPACK table sizes of 0 change nothing measurable (a tunnel sends its
  //   headers once); windows and BDP probing allocate nothing while idle; a
  //   resource quota low enough to matter makes gRPC close connections to
  //   get back under it.
  //
  // A large message leaves as many frames written with gRPC's buffer hint,
  // and gRPC completes such a write only once less than its write buffer
  // size (64 KiB by default) waits: the I/O thread slept and woke about
  // every four frames. The tunnel's own send bound (tunnel_send_limit)
  // already bounds what waits; the larger buffer adds no copy, and an idle
  // tunnel holds nothing in it (a 16 MiB echo through the gateway: a fifth
  // less of the node's CPU and of its context switches).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, kWriteBufferBytes);
  builder.SetMaxReceiveMessageSize(kMaxRobotFrameBytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  peer->server_ = builder.BuildAndStart();
  if (peer->server_ == nullptr || peer->port_ == 0) {
    if (error != nullptr) {
      *error = "cannot listen on " + options.listen_address +
               " with the given certificate and key (bad PEM, or the address is unusable)";
    }
    return nullptr;  // the destructor stops a server that did start
  }
  CloudPeer* self = peer.get();
  const std::vector<IoQueue> io_queues = peer->io_queues();
  for (std::size_t i = 0; i < io_queues.size(); ++i) {
    auto listener = std::make_unique<TunnelListener>();
    listener->service = &io.service;
    listener->queue = io.queues[i].get();
    listener->gate = io.gates[i].get();
    listener->io = io_queues[i];
    listener->robot_certificates = robot_certificates;
    listener->settings = {.inbound_frame_limit = options.inbound_frame_limit,
                          .call_buffer_limit = options.call_buffer_limit,
                          .tunnel_buffer_limit = options.tunnel_buffer_limit,
                          .tunnel_send_limit = options.tunnel_send_limit,
                          .cancel_grace = options.cancel_grace,
                          .end_when_robot_closes = options.end_when_robot_closes};
    listener->next_tunnel_id = [self] { return self->NextTunnelId(); };
    listener->arrived = [self](const std::shared_ptr<Tunnel>& tunnel) {
      if (!self->AddTunnel(tunnel)) {
        tunnel->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer is shutting down"));
      } else if (self->options_.on_tunnel) {
        self->options_.on_tunnel(tunnel);
      }
    };
    for (int i = 0; i < kPendingArrivals; ++i) TunnelReactor::Listen(listener.get());
    peer->io_->listeners.push_back(std::move(listener));
  }
  if (!peer->io_->Run()) {
    if (error != nullptr) *error = "cannot start the cloud peer's I/O threads";
    return nullptr;
  }
  return peer;
}

CloudPeer::~CloudPeer() { Shutdown(); }

std::vector<IoQueue> CloudPeer::io_queues() const {
  std::vector<IoQueue> queues;
  for (std::size_t i = 0; i < io_->queues.size(); ++i) {
    queues.push_back({.queue = io_->queues[i].get(), .gate = io_->gates[i].get()});
  }
  return queues;
}

uint64_t CloudPeer::AddQueueUser(std::function<void()> stop) {
  MutexLock lock(users_mu_);
  const uint64_t id = next_user_id_++;
  users_.emplace(id, std::move(stop));
  return id;
}

void CloudPeer::RemoveQueueUser(uint64_t id) {
  MutexLock lock(users_mu_);
  users_.erase(id);
}

uint64_t CloudPeer::NextTunnelId() {
  base::MutexLock lock(mu_);
  return next_tunnel_id_++;
}

bool CloudPeer::AddTunnel(std::shared_ptr<Tunnel> tunnel) {
  base::MutexLock lock(mu_);
  if (shutting_down_) {
    return false;
  }
  // Forget tunnels that are over, so a long-running peer does not grow.
  // Only once the list has doubled since the last sweep: with thousands of
  // robots, a sweep per arrival would make every reconnect cost them all.
  if (tunnels_.size() >= sweep_at_) {
    std::erase_if(tunnels_, [](const auto& t) { return t->done(); });
    sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * tunnels_.size());
  }
  tunnels_.push_back(tunnel);
  pending_.push_back(std::move(tunnel));
  accept_cv_.NotifyAll();
  return true;
}

std::shared_ptr<Tunnel> CloudPeer::AcceptTunnel(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (pending_.empty() && !shutting_down_) {
    if (!accept_cv_.WaitUntil(mu_, deadline)) break;
  }
  if (pending_.empty() || shutting_down_) {
    return nullptr;
  }
  auto tunnel = std::move(pending_.front());
  pending_.pop_front();
  return tunnel;
}

std::vector<std::shared_ptr<Tunnel>> CloudPeer::Tunnels() const {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Tunnel>> live;
  for (const auto& tunnel : tunnels_) {
    if (!tunnel->done()) {
      live.push_back(tunnel);
    }
  }
  return live;
}

void CloudPeer::Shutdown() {
  base::MutexLock shutdown_lock(shutdown_mu_);
  {
    // Servers whose calls run on the queues stop first: their requests for
    // calls would hold the queues open, and their calls' last events need
    // the I/O threads.
    MutexLock lock(users_mu_);
    for (auto& [id, stop] : users_) stop();
    users_.clear();
  }
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) {
      return;
    }
    shutting_down_ = true;
    tunnels = tunnels_;
    accept_cv_.NotifyAll();
  }
  for (const auto& tunnel : tunnels) {
    tunnel->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer is shutting down"));
  }
  if (server_ != nullptr) {
    // Returns once every tunnel's call is over; what has not finished within
    // the grace period is cancelled. The I/O threads run until then: the
    // calls end through their events.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  if (io_ != nullptr) io_->Stop();
  base::MutexLock lock(mu_);
  pending_.clear();
  tunnels_.clear();
}

}  // namespace robotagent::cloud
