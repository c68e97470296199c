// ReverseTunnelServer: the robot's gRPC server for calls that arrive
// through a reverse tunnel. It keeps a registry of services like a gRPC
// server and serves them over tunnels it opens with a TunnelService client.
//
// Threads: RegisterService before the first Serve, from one thread. Serve
// blocks its caller for the life of one tunnel (the tunnel's receive loop
// runs on that thread); several Serve calls may run at once. GetServiceInfo,
// Stop and GracefulStop may be called from any thread; Stop and
// GracefulStop never block on the network (they only queue the half-close)
// but wait for every Serve in progress to return.
//
// Lock order: the server's lock (mu_) before a tunnel's send queue lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/send_queue.h"
#include "grpc-tunnel/service.h"
#include "base/sync.h"
#include "grpc-tunnel/tunnel_client.h"
#include "grpc-tunnel/tunnel_server.h"

namespace robotagent::grpctunnel {

// The tunnel stream as the server and its calls use it: every send goes
// through its queue, so sends never overlap each other or the half-close,
// and nothing is sent after the half-close.
class halfCloseSafeReverseTunnel : public tunnelStreamServer {
 public:
  halfCloseSafeReverseTunnel(std::shared_ptr<ReverseTunnelClientStream> stream,
                             std::chrono::steady_clock::duration stall_limit)
      : stream_(std::move(stream)), sender_(stream_, SendQueue::kDefaultSoftLimit, stall_limit) {}

  // Queues the half-close after the frames queued so far; every later send
  // fails with end-of-stream. Only the first call reaches the stream (gRPC
  // aborts the process on a second half-close); later calls return the
  // first call's result. Never blocks.
  Error CloseSend() { return sender_.CloseSend(); }
  std::shared_ptr<Context> CallContext() override { return stream_->CallContext(); }
  // The receive loop only.
  Error Recv(tunnelpb::ClientToServer* frame) override;
  SendQueue& Sender() override { return sender_; }
  ReverseTunnelClientStream& Transport() { return *stream_; }

  // Whether the tunnel no longer moves: the receive loop has spent more
  // than `limit` on one frame, or frames have waited that long to be sent
  // without a write finishing. Any thread; never blocks.
  bool Stuck(std::chrono::steady_clock::duration limit);

 private:
  const std::shared_ptr<ReverseTunnelClientStream> stream_;
  SendQueue sender_;
  // When the receive loop last got a frame and went to work on it; zero
  // while it waits for the next one.
  std::atomic<int64_t> busy_since_ns_{0};
};

// Counts the Serve calls in progress; Stop and GracefulStop wait for zero.
class WaitGroup {
 public:
  void Add(int n) EXCLUDES(mu_);
  void Done() { Add(-1); }
  void Wait() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// How one Serve ended.
struct ServeResult {
  bool opened = false;  // the tunnel was opened (and served)
  Error error;          // none for a clean end by the cloud
};

struct ServerOptions {
  TunnelLimits limits;
  // Told about calls refused for a limit (rate-limited); may be empty.
  WarningSink warn;
};

class ReverseTunnelServer : public ServiceInfoProvider,
                            public std::enable_shared_from_this<ReverseTunnelServer> {
 public:
  enum class reverseTunnelServerState { stateActive = 0, stateClosing = 1, stateClosed = 2 };

  explicit ReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                               ServerOptions options = {})
      : stub_(std::move(stub)), options_(std::move(options)) {}

  // Aborts the process on a faulty registration (a programming error).
  void RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) override;
  std::map<std::string, ServiceInfo> GetServiceInfo() const override;

  // Opens one reverse tunnel with ctx's outgoing metadata as its request
  // headers and serves the cloud's calls on this thread until it ends. The
  // tunnel call is ended on every way out (also when a Stop came between
  // opening and serving). Running handlers see their contexts end; they
  // may still run after Serve returns.
  ServeResult Serve(const std::shared_ptr<Context>& ctx) EXCLUDES(mu_);
  // Refuses new tunnels and calls, then waits until the cloud has ended
  // every tunnel being served.
  void GracefulStop() EXCLUDES(mu_);
  // Half-closes every tunnel, then waits until the cloud has ended them.
  void Stop() EXCLUDES(mu_);

  // Whether a tunnel being served no longer moves (see
  // halfCloseSafeReverseTunnel::Stuck): what a watchdog asks. Any thread;
  // answers at once.
  bool Stuck(std::chrono::steady_clock::duration limit) EXCLUDES(mu_);

 private:
  bool isClosing() EXCLUDES(mu_);
  bool isClosed() EXCLUDES(mu_);
  Error addInstance(std::shared_ptr<halfCloseSafeReverseTunnel> stream) EXCLUDES(mu_);

  const std::shared_ptr<TunnelServiceClient> stub_;
  const ServerOptions options_;
  ServiceRegistry handlers_;  // written before serving only

  mutable base::Mutex mu_;
  reverseTunnelServerState state_ GUARDED_BY(mu_) = reverseTunnelServerState::stateActive;
  std::vector<std::shared_ptr<halfCloseSafeReverseTunnel>> instances_ GUARDED_BY(mu_);
  WaitGroup wg_;
};

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(
    std::shared_ptr<TunnelServiceClient> stub, ServerOptions options = {});

}  // namespace robotagent::grpctunnel
