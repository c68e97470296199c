#include "grpc-tunnel/cloud/cloud_peer.h"

#include <algorithm>
#include <utility>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "grpc-tunnel/cloud/tunnel_reactor.h"

namespace robotagent::cloud {

class CloudPeer::Service final : public ::grpctunnel::v1::TunnelService::CallbackService {
 public:
  explicit Service(CloudPeer* peer) : peer_(peer) {}

  grpc::ServerBidiReactor<::grpctunnel::v1::ServerToClient, ::grpctunnel::v1::ClientToServer>*
  OpenReverseTunnel(grpc::CallbackServerContext* context) override {
    std::shared_ptr<Tunnel> tunnel;
    auto* reactor =
        TunnelReactor::Open(context, peer_->NextTunnelId(), peer_->options_.inbound_frame_limit,
                            peer_->options_.end_when_robot_closes, &tunnel);
    if (!peer_->AddTunnel(tunnel)) {
      tunnel->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer is shutting down"));
    }
    return reactor;
  }

 private:
  CloudPeer* const peer_;
};

std::unique_ptr<CloudPeer> CloudPeer::Start(const PeerOptions& options, std::string* error) {
  std::unique_ptr<CloudPeer> peer(new CloudPeer());
  peer->options_ = options;
  peer->service_ = std::make_unique<Service>(peer.get());

  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back({options.server_key_pem, options.server_cert_pem});
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen_address, grpc::SslServerCredentials(tls), &peer->port_);
  builder.RegisterService(peer->service_.get());
  peer->server_ = builder.BuildAndStart();
  if (peer->server_ == nullptr || peer->port_ == 0) {
    if (error != nullptr) {
      *error = "cannot listen on " + options.listen_address +
               " with the given certificate and key (bad PEM, or the address is unusable)";
    }
    return nullptr;  // the destructor stops a server that did start
  }
  return peer;
}

CloudPeer::~CloudPeer() { Shutdown(); }

uint64_t CloudPeer::NextTunnelId() {
  std::lock_guard lock(mu_);
  return next_tunnel_id_++;
}

bool CloudPeer::AddTunnel(std::shared_ptr<Tunnel> tunnel) {
  std::lock_guard lock(mu_);
  if (shutting_down_) {
    return false;
  }
  // Forget tunnels that are over, so a long-running peer does not grow.
  std::erase_if(tunnels_, [](const auto& t) { return t->done(); });
  tunnels_.push_back(tunnel);
  pending_.push_back(std::move(tunnel));
  accept_cv_.notify_all();
  return true;
}

std::shared_ptr<Tunnel> CloudPeer::AcceptTunnel(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  accept_cv_.wait_for(lock, timeout, [&] { return !pending_.empty() || shutting_down_; });
  if (pending_.empty() || shutting_down_) {
    return nullptr;
  }
  auto tunnel = std::move(pending_.front());
  pending_.pop_front();
  return tunnel;
}

std::vector<std::shared_ptr<Tunnel>> CloudPeer::Tunnels() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Tunnel>> live;
  for (const auto& tunnel : tunnels_) {
    if (!tunnel->done()) {
      live.push_back(tunnel);
    }
  }
  return live;
}

void CloudPeer::Shutdown() {
  std::lock_guard shutdown_lock(shutdown_mu_);
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) {
      return;
    }
    shutting_down_ = true;
    tunnels = tunnels_;
    accept_cv_.notify_all();
  }
  for (const auto& tunnel : tunnels) {
    tunnel->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer is shutting down"));
  }
  if (server_ != nullptr) {
    // Returns once every tunnel's call is over; what has not finished within
    // the grace period is cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  for (const auto& tunnel : tunnels) {
    tunnel->StopDemux();
  }
  std::lock_guard lock(mu_);
  pending_.clear();
  tunnels_.clear();
}

}  // namespace robotagent::cloud
