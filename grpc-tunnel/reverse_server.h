// ReverseTunnelServer: the robot's gRPC server for calls that arrive
// through a reverse tunnel. It keeps a registry of services like a gRPC
// server and serves them over tunnels it opens with a TunnelService client.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/service.h"
#include "grpc-tunnel/tunnel_client.h"
#include "grpc-tunnel/tunnel_server.h"

namespace robotagent::grpctunnel {

// Wraps the tunnel stream so that a half-close and the sends of the calls
// never overlap and nothing is sent after the half-close.
//
// Thread-safety: Send and CloseSend may be called from any thread; mu_
// makes each exclusive. Recv (the receive loop only) and the other
// operations pass through without locking.
class halfCloseSafeReverseTunnel : public ReverseTunnelClientStream, public tunnelStreamServer {
 public:
  explicit halfCloseSafeReverseTunnel(std::shared_ptr<ReverseTunnelClientStream> stream)
      : stream_(std::move(stream)) {}

  // Marks the tunnel closed. Only the first call reaches the wrapped stream
  // (gRPC aborts the process on a second half-close); later calls return
  // the first call's result.
  Error CloseSend() override;
  std::shared_ptr<grpctunnel::Context> Context() override { return stream_->Context(); }
  std::pair<Metadata, Error> Header() override { return stream_->Header(); }
  Error Recv(tunnelpb::ClientToServer* frame) override { return stream_->Recv(frame); }
  // The end-of-stream error once CloseSend was called; nothing is sent then.
  Error Send(const tunnelpb::ServerToClient& frame, Flush flush = Flush::kNow) override;
  Metadata Trailer() override { return stream_->Trailer(); }

 private:
  const std::shared_ptr<ReverseTunnelClientStream> stream_;
  std::mutex mu_;
  bool closed_ = false;         // guarded by mu_
  bool sentCloseSend_ = false;  // guarded by mu_
  Error closeSendResult_;       // guarded by mu_
};

// Counts the Serve calls in progress; Stop and GracefulStop wait for zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

class ReverseTunnelServer : public ServiceInfoProvider,
                            public std::enable_shared_from_this<ReverseTunnelServer> {
 public:
  enum class reverseTunnelServerState { stateActive = 0, stateClosing = 1, stateClosed = 2 };

  explicit ReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub)
      : stub_(std::move(stub)) {}

  // Registrations happen before the first Serve; the registry is not
  // locked. Aborts the process on a faulty registration (a programming error).
  void RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) override;
  std::map<std::string, ServiceInfo> GetServiceInfo() const override;

  // Opens one reverse tunnel with ctx's outgoing metadata as its request
  // headers and serves the cloud's calls on this thread until it ends.
  // Returns whether the tunnel was opened, and the error that ended it
  // (none for a clean end by the cloud).
  std::pair<bool, Error> Serve(const std::shared_ptr<Context>& ctx);
  // Refuses new tunnels and calls, then waits until the cloud has ended
  // every tunnel being served.
  void GracefulStop();
  // Half-closes every tunnel, then waits until the cloud has ended them.
  void Stop();

 private:
  bool isClosing();
  bool isClosed();
  Error addInstance(std::shared_ptr<halfCloseSafeReverseTunnel> stream);

  const std::shared_ptr<TunnelServiceClient> stub_;
  ServiceRegistry handlers_;  // written before serving only

  mutable std::mutex mu_;
  reverseTunnelServerState state_ = reverseTunnelServerState::stateActive;  // guarded by mu_
  std::vector<std::shared_ptr<halfCloseSafeReverseTunnel>> instances_;      // guarded by mu_
  WaitGroup wg_;
};

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(
    std::shared_ptr<TunnelServiceClient> stub);

}  // namespace robotagent::grpctunnel
