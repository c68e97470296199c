/*
 * Makes one blocking echo call per Ping, over a gRPC channel or through a tunnel, and returns the
 * error as text. Both ways build the same protobuf request, use kCallTimeout and hand the response
 * bytes over by swap, so the transport is what differs. Calls share only members set at
 * construction; request and response are local to each call, which lets several threads call Ping
 * at once.
 */
#include "bench/tunnel/ping_client.h"

#include <chrono>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "cloud/robot_ping.grpc.pb.h"

namespace robotagent::bench {
namespace {

// Long enough for a 16 MiB echo on a busy machine; a stuck call still ends.
constexpr std::chrono::seconds kCallTimeout{60};
constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";

class DirectPingClient : public PingClient {
 public:
  DirectPingClient(std::shared_ptr<grpc::Channel> channel, CallMetadata metadata)
      : stub_(robot_ping::RobotPingService::NewStub(std::move(channel))),
        metadata_(std::move(metadata)) {}

  std::string Ping(const std::string& payload, std::string* echoed) override {
    robot_ping::PingRequest request;
    request.set_data(payload);
    robot_ping::PingResponse response;
    // A ClientContext serves a single call, so each Ping makes its own and sets deadline and
    // metadata before the call starts.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    grpc::Status status = stub_->Ping(&context, request, &response);
    // The prefix keeps the error non-empty even when the status carries no message; an empty
    // return means success.
    if (!status.ok()) return "Ping: " + status.error_message();
    // Swapping spares a copy of up to 16 MiB inside the measured time.
    echoed->swap(*response.mutable_data());
    return "";
  }

 private:
  std::unique_ptr<robot_ping::RobotPingService::Stub> stub_;
  const CallMetadata metadata_;
};

class TunnelPingClient : public PingClient {
 public:
  TunnelPingClient(std::shared_ptr<cloud::Tunnel> tunnel, TunnelLoad load)
      : tunnel_(std::move(tunnel)), request_chunk_(load.request_chunk), driven_(load.driven) {}

  // A nullptr tells the caller to drive the calls with its own threads through Ping.
  std::shared_ptr<PingLoop> Loop(const std::string& payload) override {
    return driven_ ? PingLoop::Make(tunnel_, payload, request_chunk_) : nullptr;
  }

  std::string Ping(const std::string& payload, std::string* echoed) override {
    robot_ping::PingRequest request;
    request.set_data(payload);
    robot_ping::PingResponse response;
    if (std::string error = Call(request.SerializeAsString(), &response); !error.empty()) {
      return error;
    }
    echoed->swap(*response.mutable_data());
    return "";
  }

 private:
  // Like a gRPC stub, the request leaves without another copy and the
  // response is parsed straight from the frames it came in.
  std::string Call(std::string request, robot_ping::PingResponse* response) {
    if (request_chunk_ == 0) {
      cloud::UnaryResult result =
          tunnel_->UnaryCall(kPingMethod, std::move(request), {}, kCallTimeout, response);
      if (!result.status.ok()) return "Ping: " + result.status.error_message();
      return "";
    }
    // The same steps as UnaryCall, with the request cut into frames.
    auto call = tunnel_->StartCall(kPingMethod);
    if (call == nullptr) return "Ping: the tunnel cannot open a call";
    // The serialized request is a few bytes longer than its payload: 1 MiB in chunks of 65536
    // needs at least 17 frames, not 16. HalfClose follows to mark the request as complete.
    if (!call->SendMessage(request, request_chunk_) || !call->HalfClose()) {
      return "Ping: could not send the request";
    }
    auto end = call->WaitClose(kCallTimeout);
    // An empty end means the timeout passed; the call is cancelled so that it does not stay open
    // in the tunnel.
    if (!end) {
      call->Cancel();
      return "Ping: no answer in time";
    }
    if (!end->status.ok()) return "Ping: " + end->status.error_message();
    cloud::ReadOutcome outcome;
    // The call has already closed, so a zero timeout suffices. On failure the outcome tells a
    // message that did not parse from one that never came.
    if (!call->ReadMessage(response, std::chrono::milliseconds(0), &outcome)) {
      return outcome == cloud::ReadOutcome::kMessage ? "Ping: unreadable response"
                                                     : "Ping: closed without a response";
    }
    return "";
  }

  const std::shared_ptr<cloud::Tunnel> tunnel_;
  const std::size_t request_chunk_;
  const bool driven_;
};

}  // namespace

std::shared_ptr<grpc::Channel> DialTls(const std::string& target, const std::string& ca_pem) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default 4 MiB receive limit, which a 16 MiB echo would exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

std::unique_ptr<PingClient> NewDirectPingClient(std::shared_ptr<grpc::Channel> channel,
                                                CallMetadata metadata) {
  return std::make_unique<DirectPingClient>(std::move(channel), std::move(metadata));
}

std::unique_ptr<PingClient> NewTunnelPingClient(std::shared_ptr<cloud::Tunnel> tunnel,
                                                TunnelLoad load) {
  return std::make_unique<TunnelPingClient>(std::move(tunnel), load);
}

}  // namespace robotagent::bench
