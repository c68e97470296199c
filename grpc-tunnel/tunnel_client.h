// The robot's client of TunnelService: opening the reverse tunnel, and the
// stream it returns. Interfaces here so the tunnel server can be driven by
// an in-memory stream in tests.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <utility>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::grpctunnel {

// Whether a frame must go out on the wire now, or may wait in the transport
// for the frame its sender sends right after it (the sender guarantees one
// follows), so that both leave in one write.
enum class Flush { kNow, kWithNext };

// The client side of an OpenReverseTunnel call: the robot sends
// ServerToClient frames and receives ClientToServer frames.
//
// Thread-safety: one Recv may run at the same time as one Send or
// CloseSend; sends must not overlap each other or CloseSend (the caller
// serialises them), and CloseSend is called at most once.
class ReverseTunnelClientStream {
 public:
  virtual ~ReverseTunnelClientStream() = default;
  // Half-closes the robot's side.
  virtual Error CloseSend() = 0;
  // The tunnel call's context: it ends when the call ends.
  virtual std::shared_ptr<grpctunnel::Context> Context() = 0;
  // The cloud's response headers (waits for them).
  virtual std::pair<Metadata, Error> Header() = 0;
  // The next frame; the end-of-stream error when the cloud ended the tunnel
  // cleanly, else the call's error.
  virtual Error Recv(tunnelpb::ClientToServer* frame) = 0;
  virtual Error Send(const tunnelpb::ServerToClient& frame, Flush flush = Flush::kNow) = 0;
  // The cloud's trailers, once Recv has returned an error.
  virtual Metadata Trailer() = 0;
};

class TunnelServiceClient {
 public:
  virtual ~TunnelServiceClient() = default;
  // Opens "/grpctunnel.v1.TunnelService/OpenReverseTunnel" with the
  // context's outgoing metadata as request headers. The stream ends when
  // ctx is cancelled.
  virtual std::pair<std::shared_ptr<ReverseTunnelClientStream>, Error> OpenReverseTunnel(
      const std::shared_ptr<grpctunnel::Context>& ctx) = 0;
};

// The channel a robot dials its cloud with: TLS trusting the PEM roots
// given, client keepalive pings so that a silently dead network path ends
// the tunnel (every 6 minutes: rarer than gRPC servers' default limit of one
// per 5 minutes without data, so a default cloud does not refuse them), and
// no limit on the size of a frame from the cloud (calls are chunked, but a
// cloud may send frames larger than gRPC's default 4 MiB).
std::shared_ptr<grpc::Channel> DialTunnelChannel(const std::string& target,
                                                 const std::string& root_pem);

// A TunnelService client over a gRPC channel. The channel is kept alive by
// the client and by every stream it opens.
std::shared_ptr<TunnelServiceClient> NewTunnelServiceClient(std::shared_ptr<grpc::Channel> channel);

// Whether gRPC accepts key and value as plain (non-binary) request metadata:
// keys of 0-9 a-z _ - . only, values of printable ASCII (any bytes for keys
// ending in "-bin"). gRPC aborts the process on anything else.
bool IsValidMetadataKey(const std::string& key);
bool IsValidMetadataValue(const std::string& key, const std::string& value);

}  // namespace robotagent::grpctunnel
