// The tunnel tests' real transport: the robot dials the cloud peer over TLS
// on loopback, trusting a throwaway certificate authority.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpc-tunnel/testing/cloud_end.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::grpctunnel::testing {
namespace {

class GrpcCloudEnd : public CloudEnd {
 public:
  explicit GrpcCloudEnd(std::shared_ptr<cloud::Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  void Send(const tunnelpb::ClientToServer& frame) override { tunnel_->Send(frame); }
  std::optional<tunnelpb::ServerToClient> Recv(std::chrono::milliseconds timeout) override {
    return tunnel_->Recv(timeout);
  }
  void End(Error err) override { tunnel_->End(err.ToGrpcStatus()); }
  bool WaitRobotClosed(std::chrono::milliseconds timeout) override {
    return tunnel_->WaitRobotClosed(timeout);
  }

 private:
  std::shared_ptr<cloud::Tunnel> tunnel_;
};

class GrpcTransport : public Transport {
 public:
  // The steps depend on each other: the peer needs the server certificate, and the channel needs
  // both the CA and the port, which is read from the started peer. On failure it returns false and
  // the error text is dropped, leaving client_ null.
  bool Init() {
    std::string error;
    auto pki = cloud::MakeLocalhostPki(&error);
    if (!pki) return false;
    cloud::PeerOptions options;
    options.server_cert_pem = pki->server.cert_pem;
    options.server_key_pem = pki->server.key_pem;
    peer_ = cloud::CloudPeer::Start(options, &error);
    if (!peer_) return false;
    grpc::SslCredentialsOptions tls;
    // Only the CA made for this run is given as a root, so the peer's server certificate has to
    // chain to it for the handshake to succeed.
    tls.pem_root_certs = pki->ca.cert_pem;
    // TLS checks the certificate against the host name in this target, so replacing localhost with
    // a numeric address could fail verification.
    auto channel = grpc::CreateChannel("localhost:" + std::to_string(peer_->port()),
                                       grpc::SslCredentials(tls));
    client_ = NewTunnelServiceClient(channel);
    return true;
  }

  std::shared_ptr<TunnelServiceClient> client() override { return client_; }
  std::unique_ptr<CloudEnd> Accept(std::chrono::milliseconds timeout) override {
    auto tunnel = peer_->AcceptTunnel(timeout);
    return tunnel ? std::make_unique<GrpcCloudEnd>(tunnel) : nullptr;
  }

 private:
  // Declared before client_, so it is destroyed after this object's reference to the client is
  // released.
  std::unique_ptr<cloud::CloudPeer> peer_;
  std::shared_ptr<TunnelServiceClient> client_;
};

}  // namespace

std::unique_ptr<Transport> MakeGrpcTransport() {
  auto transport = std::make_unique<GrpcTransport>();
  return transport->Init() ? std::move(transport) : nullptr;
}

}  // namespace robotagent::grpctunnel::testing
