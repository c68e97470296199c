#include "grpc-tunnel/tunnel_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace robotagent::grpctunnel {
namespace {

using GrpcStream = grpc::ClientReaderWriter<tunnelpb::ServerToClient, tunnelpb::ClientToServer>;

// Owns the gRPC call: its channel, client context and stream.
class GrpcReverseTunnelStream : public ReverseTunnelClientStream,
                                public std::enable_shared_from_this<GrpcReverseTunnelStream> {
 public:
  GrpcReverseTunnelStream(std::shared_ptr<grpc::Channel> channel,
                          const std::shared_ptr<grpctunnel::Context>& caller)
      : channel_(std::move(channel)), stub_(tunnelpb::TunnelService::NewStub(channel_)) {
    ctx_ = grpctunnel::Context::WithCancel(caller);
  }

  // Opens the call. Separate from the constructor so `this` is complete
  // before the cancel callback can reach it.
  Error Open(const Metadata& md) {
    for (const auto& [key, values] : md) {
      for (const auto& value : values) {
        if (!IsValidMetadataKey(key) || !IsValidMetadataValue(key, value)) {
          return Error::Status(grpc::StatusCode::INTERNAL,
                               "invalid metadata for key \"" + key + "\"");
        }
        client_ctx_.AddMetadata(key, value);
      }
    }
    stream_ = stub_->OpenReverseTunnel(&client_ctx_);
    // Ending the caller's context ends the gRPC call, which wakes a
    // blocked Read or Write.
    std::weak_ptr<GrpcReverseTunnelStream> weak = shared_from_this();
    cancel_waker_.emplace(ctx_->cancel_state(), [weak] {
      if (auto self = weak.lock()) self->client_ctx_.TryCancel();
    });
    return Error();
  }

  ~GrpcReverseTunnelStream() override {
    cancel_waker_.reset();
    if (stream_ && !finished_) {
      client_ctx_.TryCancel();
      tunnelpb::ClientToServer drain;
      while (stream_->Read(&drain)) {
      }
      stream_->Finish();
    }
  }

  Error CloseSend() override {
    std::lock_guard lock(write_mu_);
    if (finished_) return Error::EndOfStream();
    return stream_->WritesDone() ? Error() : Error::EndOfStream();
  }

  std::shared_ptr<grpctunnel::Context> Context() override { return ctx_; }

  std::pair<Metadata, Error> Header() override {
    stream_->WaitForInitialMetadata();
    Metadata md;
    for (const auto& [k, v] : client_ctx_.GetServerInitialMetadata()) {
      md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
    return {std::move(md), Error()};
  }

  Error Recv(tunnelpb::ClientToServer* frame) override {
    if (finished_) return final_error_;
    if (stream_->Read(frame)) return Error();
    // The call is over. Finish must not run while a Write is in progress.
    std::lock_guard lock(write_mu_);
    grpc::Status status = stream_->Finish();
    final_error_ = status.ok() ? Error::EndOfStream() : Error::FromGrpcStatus(status);
    finished_ = true;
    // The tunnel call's context ends with the call.
    ctx_->Cancel();
    return final_error_;
  }

  Error Send(const tunnelpb::ServerToClient& frame, Flush flush) override {
    std::lock_guard lock(write_mu_);
    if (finished_) return Error::EndOfStream();
    grpc::WriteOptions options;
    if (flush == Flush::kWithNext) options.set_buffer_hint();
    // A failed write means the call is over; its error comes from Recv.
    return stream_->Write(frame, options) ? Error() : Error::EndOfStream();
  }

  Metadata Trailer() override {
    Metadata md;
    if (!finished_) return md;
    for (const auto& [k, v] : client_ctx_.GetServerTrailingMetadata()) {
      md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
    return md;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tunnelpb::TunnelService::Stub> stub_;
  grpc::ClientContext client_ctx_;
  std::unique_ptr<GrpcStream> stream_;
  std::shared_ptr<grpctunnel::Context> ctx_;
  std::optional<CancelWaker> cancel_waker_;
  // Orders Finish after any Write in progress.
  std::mutex write_mu_;
  // Written by the receiving thread under write_mu_; read by the receiving
  // thread, and by senders under write_mu_.
  std::atomic<bool> finished_{false};
  Error final_error_;
};

class GrpcTunnelServiceClient : public TunnelServiceClient {
 public:
  explicit GrpcTunnelServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  std::pair<std::shared_ptr<ReverseTunnelClientStream>, Error> OpenReverseTunnel(
      const std::shared_ptr<grpctunnel::Context>& ctx) override {
    if (ctx->Done()) return {nullptr, ctx->Err()};
    auto stream = std::make_shared<GrpcReverseTunnelStream>(channel_, ctx);
    if (Error err = stream->Open(ctx->OutgoingMetadata())) return {nullptr, err};
    return {stream, Error()};
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

std::shared_ptr<TunnelServiceClient> NewTunnelServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GrpcTunnelServiceClient>(std::move(channel));
}

std::shared_ptr<grpc::Channel> DialTunnelChannel(const std::string& target,
                                                 const std::string& root_pem) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = root_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 6 * 60 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

bool IsValidMetadataKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsValidMetadataValue(const std::string& key, const std::string& value) {
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace robotagent::grpctunnel
