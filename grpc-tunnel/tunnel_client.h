// The robot's client of TunnelService: opening the reverse tunnel, and the
// transport it returns. An interface, so that the tunnel server runs over an
// in-memory transport in tests exactly as over gRPC.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel {

// The client side of one OpenReverseTunnel call: the robot writes
// ServerToClient frames and receives ClientToServer frames.
//
// Threads: Recv is called by the receive loop only. Write and CloseSend are
// called by one thread at a time (the tunnel's send queue serialises them)
// and may run at the same time as Recv. CallContext may be called from any
// thread; cancelling that context ends the call and wakes a blocked Recv or
// Write within about a millisecond.
//
// Lifetime: the transport keeps its gRPC call, client context and channel
// alive; whoever may still write holds it by shared_ptr.
class ReverseTunnelClientStream {
 public:
  virtual ~ReverseTunnelClientStream() = default;
  // The tunnel call's context: it ends when the call ends.
  virtual std::shared_ptr<Context> CallContext() = 0;
  // The next frame. The end-of-stream error when the cloud ended the tunnel
  // cleanly, else the error that ended the call (including a frame that does
  // not decode, which ends the call: the cloud broke the protocol). After
  // the first error every call returns it again.
  virtual Error Recv(tunnelpb::ClientToServer* frame) = 0;
  // Writes one frame; blocks while the transport's flow control holds it.
  // `more`: another frame follows at once, so the transport may hold this
  // one back and send both in one write. The end-of-stream error once the
  // call is over.
  virtual Error Write(const wire::OutFrame& frame, bool more) = 0;
  // Half-closes the robot's side, after the last Write. Called once.
  virtual Error CloseSend() = 0;
};

// The outcome of opening a tunnel: the transport, or the error.
struct OpenedTunnel {
  std::shared_ptr<ReverseTunnelClientStream> stream;
  Error error;
};

class TunnelServiceClient {
 public:
  virtual ~TunnelServiceClient() = default;
  // Opens "/grpctunnel.v1.TunnelService/OpenReverseTunnel" with the
  // context's outgoing metadata as request headers. The call ends when ctx
  // is cancelled.
  virtual OpenedTunnel OpenReverseTunnel(const std::shared_ptr<Context>& ctx) = 0;
};

// Client keepalive of the robot's connection. A path that dies silently is
// noticed after about `time` plus `timeout` when the tunnel is idle, and
// after `timeout` when frames wait to be sent (gRPC sets TCP_USER_TIMEOUT).
struct Keepalive {
  // Every 6 minutes by default: rarer than gRPC servers' default limit of
  // one ping per 5 minutes without data, so a default cloud never refuses them.
  std::chrono::milliseconds time{6 * 60 * 1000};
  std::chrono::milliseconds timeout{20 * 1000};
};

// How long one attempt to connect to the cloud may take before gRPC drops it
// and tries again.
inline constexpr std::chrono::milliseconds kConnectAttemptTimeout{60'000};

// The certificate (chain) and private key, PEM, a robot proves who it is
// with in the TLS handshake, when the cloud asks for one.
struct ClientIdentity {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// The channel a robot dials its cloud with: TLS trusting the PEM roots
// given (and presenting `identity` when given), client keepalive as given,
// connection attempts of up to kConnectAttemptTimeout, and no limit on the
// size of a frame from the cloud (calls are chunked, but a cloud may send
// frames larger than gRPC's default 4 MiB).
std::shared_ptr<grpc::Channel> DialTunnelChannel(const std::string& target,
                                                 const std::string& root_pem,
                                                 const Keepalive& keepalive = {},
                                                 const ClientIdentity* identity = nullptr);

// The channel settings DialTunnelChannel uses (keepalive, attempt timeout,
// no frame size limit), for a caller that adds its own before it creates the channel (the
// fleet simulator gives each robot a subchannel of its own).
grpc::ChannelArguments TunnelChannelArguments(const Keepalive& keepalive = {});

// A TunnelService client over a gRPC channel. The channel is kept alive by
// the client and by every transport it opens.
std::shared_ptr<TunnelServiceClient> NewTunnelServiceClient(std::shared_ptr<grpc::Channel> channel);

}  // namespace robotagent::grpctunnel
