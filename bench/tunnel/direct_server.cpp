#include "bench/tunnel/direct_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "cloud/robot_ping.grpc.pb.h"
#include "robotping.h"

namespace robotagent::bench {

// The callback API: no thread per call, the fastest way this gRPC serves
// many small calls.
class DirectPingService final : public robot_ping::RobotPingService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const robot_ping::PingRequest* request,
                                 robot_ping::PingResponse* response) override {
    // gRPC owns a non-const request object per call and drops it once the
    // call is answered, so Ping may move its bytes into the response, as it
    // does in the tunnel; a copy here would slow the reference down.
    auto& writable = const_cast<robot_ping::PingRequest&>(*request);
    auto [echo, err] = impl_.Ping(background_, writable);
    auto* reactor = context->DefaultReactor();
    if (err) {
      reactor->Finish(err.ToGrpcStatus());
    } else {
      response->Swap(echo.get());
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

 private:
  robotping::RobotPingService impl_;
  const std::shared_ptr<grpctunnel::Context> background_ = grpctunnel::Context::Background();
};

DirectServer::DirectServer() = default;

DirectServer::~DirectServer() {
  if (server_ != nullptr) server_->Shutdown();
}

std::unique_ptr<DirectServer> DirectServer::Start(const std::string& listen,
                                                  const std::string& cert_pem,
                                                  const std::string& key_pem, std::string* error) {
  std::unique_ptr<DirectServer> direct(new DirectServer());
  direct->service_ = std::make_unique<DirectPingService>();
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::SslServerCredentials(tls), &direct->port_);
  builder.RegisterService(direct->service_.get());
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  direct->server_ = builder.BuildAndStart();
  if (direct->server_ == nullptr || direct->port_ == 0) {
    *error = "cannot listen on " + listen + " with the given certificate and key";
    return nullptr;
  }
  return direct;
}

void DirectServer::Wait() { server_->Wait(); }

}  // namespace robotagent::bench
