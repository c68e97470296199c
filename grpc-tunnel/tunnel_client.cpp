#include "grpc-tunnel/tunnel_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <optional>

#include "base/sync.h"

namespace robotagent::grpctunnel {
namespace {

constexpr char kOpenReverseTunnel[] = "/grpctunnel.v1.TunnelService/OpenReverseTunnel";

// The tunnel call carries raw bytes both ways: incoming frames are decoded
// here, so an undecodable one is told apart from the end of the call, and
// outgoing message chunks go to gRPC as slices of the message, uncopied.
using RawStream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// What gRPC may hold of written frames before a write with the buffer hint
// waits (see TunnelChannelArguments): four of the send queue's batches.
constexpr int kWriteBufferBytes = 1 << 20;

// Chunks smaller than this are copied next to their head: one small copy
// costs less than a separately owned slice.
constexpr size_t kZeroCopyMinimum = 1024;

void ReleaseMessage(void* keep) { delete static_cast<std::shared_ptr<const std::string>*>(keep); }

grpc::ByteBuffer ToByteBuffer(const wire::OutFrame& frame) {
  if (!frame.body || frame.length < kZeroCopyMinimum) {
    std::string bytes = frame.Flatten();
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  }
  grpc::Slice parts[2] = {
      grpc::Slice(frame.head),
      grpc::Slice(const_cast<char*>(frame.body->data() + frame.offset), frame.length,
                  &ReleaseMessage, new std::shared_ptr<const std::string>(frame.body)),
  };
  return grpc::ByteBuffer(parts, 2);
}

// Owns the gRPC call: its channel, client context and stream.
class GrpcReverseTunnelStream : public ReverseTunnelClientStream,
                                public std::enable_shared_from_this<GrpcReverseTunnelStream> {
 public:
  GrpcReverseTunnelStream(std::shared_ptr<grpc::Channel> channel,
                          const std::shared_ptr<Context>& caller)
      : channel_(std::move(channel)), ctx_(Context::WithCancel(caller)) {}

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
    grpc::internal::RpcMethod method(kOpenReverseTunnel, grpc::internal::RpcMethod::BIDI_STREAMING,
                                     channel_);
    stream_.reset(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel_.get(), method, &client_ctx_));
    // Ending the caller's context ends the gRPC call, which wakes a blocked
    // Read or Write.
    std::weak_ptr<GrpcReverseTunnelStream> weak = shared_from_this();
    cancel_waker_.emplace(ctx_->cancel_state(), [weak] {
      if (auto self = weak.lock()) self->client_ctx_.TryCancel();
    });
    return Error();
  }

  ~GrpcReverseTunnelStream() override {
    cancel_waker_.reset();
    if (stream_ && !final_error_) {
      client_ctx_.TryCancel();
      grpc::ByteBuffer drain;
      while (stream_->Read(&drain)) {
      }
      stream_->Finish();
    }
  }

  std::shared_ptr<Context> CallContext() override { return ctx_; }

  Error Recv(tunnelpb::ClientToServer* frame) override {
    if (final_error_) return *final_error_;
    grpc::ByteBuffer bytes;
    Error broken;
    if (stream_->Read(&bytes)) {
      grpc::Status decoded =
          grpc::GenericDeserialize<grpc::ProtoBufferReader, tunnelpb::ClientToServer>(&bytes,
                                                                                      frame);
      if (decoded.ok()) return Error();
      // The cloud broke the protocol but still holds the call open: end it
      // from here, or Finish below would wait for the cloud for ever.
      broken = Error::Status(grpc::StatusCode::INTERNAL,
                             "undecodable frame from the cloud: " + decoded.error_message());
      client_ctx_.TryCancel();
    }
    Finish(broken);
    return *final_error_;
  }

  Error Write(const wire::OutFrame& frame, bool more) override {
    if (!BeginWrite()) return Error::EndOfStream();
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    // A failed write means the call is over; its error comes from Recv.
    bool ok = stream_->Write(ToByteBuffer(frame), options);
    EndWrite();
    return ok ? Error() : Error::EndOfStream();
  }

  Error CloseSend() override {
    if (!BeginWrite()) return Error::EndOfStream();
    bool ok = stream_->WritesDone();
    EndWrite();
    return ok ? Error() : Error::EndOfStream();
  }

 private:
  // Writes and the half-close may not overlap Finish: the receive loop waits
  // for the one in progress, with no lock held, and none starts after.
  bool BeginWrite() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (finishing_) return false;
    ++writing_;
    return true;
  }
  void EndWrite() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (--writing_ == 0) writes_done_.NotifyAll();
  }

  // Receive loop: collects the call's status once Read has returned false
  // (or the call was cancelled for a broken frame).
  void Finish(const Error& broken) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      finishing_ = true;
      // Once Read has returned false the call is over, so a write in
      // progress ends soon by itself; cancelling it at once would turn a
      // clean end into CANCELLED. Should one still hang, it is cancelled.
      const auto patience = base::CondVar::Clock::now() + std::chrono::seconds(1);
      bool cancelled = false;
      while (writing_ > 0) {
        if (cancelled) {
          writes_done_.Wait(mu_);
        } else if (!writes_done_.WaitUntil(mu_, patience)) {
          client_ctx_.TryCancel();
          cancelled = true;
        }
      }
    }
    grpc::Status status = stream_->Finish();
    if (broken) {
      final_error_ = broken;
    } else {
      final_error_ = status.ok() ? Error::EndOfStream() : Error::FromGrpcStatus(status);
    }
    // The tunnel call's context ends with the call.
    ctx_->Cancel();
  }

  const std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext client_ctx_;
  std::unique_ptr<RawStream> stream_;
  const std::shared_ptr<Context> ctx_;
  std::optional<CancelWaker> cancel_waker_;

  base::Mutex mu_;
  base::CondVar writes_done_;  // signalled when writing_ drops to zero
  int writing_ GUARDED_BY(mu_) = 0;
  bool finishing_ GUARDED_BY(mu_) = false;
  // Receive loop only (and the destructor, once nothing else holds us).
  std::optional<Error> final_error_;
};

class GrpcTunnelServiceClient : public TunnelServiceClient {
 public:
  explicit GrpcTunnelServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  OpenedTunnel OpenReverseTunnel(const std::shared_ptr<Context>& ctx) override {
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

grpc::ChannelArguments TunnelChannelArguments(const Keepalive& keepalive) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  // Keep pinging an idle tunnel: gRPC otherwise stops after two pings
  // without data, and an idle tunnel is the one whose death goes unnoticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // How long one connection attempt (TCP, TLS, HTTP/2 settings) may take;
  // the spacing of attempts stays gRPC's backoff, from 1 s. gRPC gives up
  // after 20 s by default, but when a cloud node restarts, its whole fleet
  // reconnects at once and waits in the node's accept queue and handshake
  // backlog: a robot that gives up after 20 s loses its place, and the node
  // still spends the handshake on the abandoned connection. With 10,000
  // robots on one node that turned 10,000 connections into 100,000.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kConnectAttemptTimeout.count()));
  args.SetMaxReceiveMessageSize(-1);
  // A large reply leaves as many 16 KiB frames, each one gRPC message
  // written with the buffer hint. gRPC completes such a write only once less
  // than its write buffer size (64 KiB by default) is waiting, so the writer
  // thread slept and woke about every four frames. The send queue already
  // bounds what waits; with room for a whole batch here, the writer is held
  // only by the batch's last write. The frames are slices of the reply, so
  // the larger buffer copies nothing.
  args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, kWriteBufferBytes);
  return args;
}

std::shared_ptr<grpc::Channel> DialTunnelChannel(const std::string& target,
                                                 const std::string& root_pem,
                                                 const Keepalive& keepalive,
                                                 const ClientIdentity* identity) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = root_pem;
  if (identity != nullptr) {
    tls.pem_cert_chain = identity->cert_chain_pem;
    tls.pem_private_key = identity->private_key_pem;
  }
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls),
                                   TunnelChannelArguments(keepalive));
}

}  // namespace robotagent::grpctunnel
