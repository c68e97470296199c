/*
 * Runs a TLS gRPC server that accepts reverse tunnels and keeps them open without sending any
 * message. For each call gRPC runs OpenReverseTunnel, which numbers the tunnel, prints its
 * "tunnel" line and returns a HoldingReactor; that reads frames until the robot's side ends,
 * prints "closed" and deletes itself. BareTunnelServer owns both the service and the server, and
 * the service has to outlive the server that calls it.
 */
#include "bench/fleet/bare_cloud.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::bench {

namespace {

std::string FirstValue(const grpc::CallbackServerContext& context, const char* key) {
  auto it = context.client_metadata().find(key);
  if (it == context.client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// One line on standard output in one write, so that lines of gRPC's
// threads never mix.
void Tell(const std::string& line) { (void)!write(STDOUT_FILENO, line.data(), line.size()); }

// Holds one tunnel: its headers go out, every frame is read and dropped,
// and the call ends when the robot's side ends. Deletes itself in OnDone.
class HoldingReactor final
    : public grpc::ServerBidiReactor<tunnelpb::ServerToClient, tunnelpb::ClientToServer> {
 public:
  explicit HoldingReactor(uint64_t id) : id_(id) {
    // No message is ever written, so without this the headers would wait for Finish and the robot
    // would not see its tunnel accepted.
    StartSendInitialMetadata();
    StartRead(&frame_);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      // One read is outstanding at a time, so the single frame_ is reused for every message.
      StartRead(&frame_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override {
    Tell("closed " + std::to_string(id_) + "\n");
    delete this;
  }

 private:
  const uint64_t id_;
  tunnelpb::ServerToClient frame_;
};

}  // namespace

class BareTunnelServer::Service final : public tunnelpb::TunnelService::CallbackService {
 public:
  grpc::ServerBidiReactor<tunnelpb::ServerToClient, tunnelpb::ClientToServer>* OpenReverseTunnel(
      grpc::CallbackServerContext* context) override {
    const uint64_t id = next_id_.fetch_add(1);
    // Printed before the reactor exists, so "closed N" cannot come ahead of "tunnel N".
    Tell("tunnel " + std::to_string(id) + " " + FirstValue(*context, "hostname") + "\n");
    return new HoldingReactor(id);
  }

 private:
  std::atomic<uint64_t> next_id_{1};
};

BareTunnelServer::BareTunnelServer() = default;
BareTunnelServer::~BareTunnelServer() {
  // Without a deadline, Shutdown waits for open calls to end. server_ is null when Start failed.
  if (server_ != nullptr) server_->Shutdown();
}

std::unique_ptr<BareTunnelServer> BareTunnelServer::Start(const std::string& listen_address,
                                                          const std::string& cert_pem,
                                                          const std::string& key_pem,
                                                          std::string* error) {
  std::unique_ptr<BareTunnelServer> bare(new BareTunnelServer());
  bare->service_ = std::make_unique<Service>();
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The private key comes first in the pair, the reverse of Start's parameters.
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder builder;
  // BuildAndStart stores the bound port in port_, which stays 0 when binding fails.
  builder.AddListeningPort(listen_address, grpc::SslServerCredentials(tls), &bare->port_);
  builder.RegisterService(bare->service_.get());
  // The cloud peer's keepalive policy (cloud_peer.cpp), so robots are
  // treated alike by both.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  bare->server_ = builder.BuildAndStart();
  if (bare->server_ == nullptr || bare->port_ == 0) {
    *error = "cannot listen on " + listen_address;
    return nullptr;
  }
  return bare;
}

}  // namespace robotagent::bench
