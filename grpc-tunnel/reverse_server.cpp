/*
 * Serves calls over reverse tunnels and coordinates their shutdown. Serve opens a tunnel, wraps
 * it, registers it with addInstance and runs a multiplexer's receive loop on the calling thread
 * until the loop returns. The state, guarded by mu_, decides whether a new tunnel is admitted, and
 * wg_ counts the admitted ones, so GracefulStop and Stop change the state first and then wait for
 * the count to reach zero. Services must be registered before serving starts, because handlers_ is
 * read without a lock.
 */
#include "grpc-tunnel/reverse_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace robotagent::grpctunnel {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Brackets the blocking receive with the busy mark: zero while waiting, the current time once it
// returns. The mark is set after a failed receive too, so a tunnel that is slow to wind down still
// counts as busy while it is in instances_.
Error halfCloseSafeReverseTunnel::Recv(tunnelpb::ClientToServer* frame) {
  busy_since_ns_.store(0, std::memory_order_relaxed);
  Error err = stream_->Recv(frame);
  busy_since_ns_.store(NowNs(), std::memory_order_relaxed);
  return err;
}

bool halfCloseSafeReverseTunnel::Stuck(std::chrono::steady_clock::duration limit) {
  // Loaded once, so the zero test and the subtraction see the same value even if Recv stores a new
  // one in between. Relaxed order is enough, as the mark publishes no other data.
  const int64_t busy_since = busy_since_ns_.load(std::memory_order_relaxed);
  if (busy_since != 0 &&
      NowNs() - busy_since > std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()) {
    return true;
  }
  return sender_.Stuck(limit);
}

void WaitGroup::Add(int n) {
  base::MutexLock lock(mu_);
  count_ += n;
  if (count_ == 0) cv_.NotifyAll();
}

// Returns at once when the count is zero. The condition is tested again after each wakeup, since a
// condition variable may wake without cause.
void WaitGroup::Wait() {
  base::MutexLock lock(mu_);
  while (count_ != 0) cv_.Wait(mu_);
}

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(
    std::shared_ptr<TunnelServiceClient> stub, ServerOptions options) {
  return std::make_shared<ReverseTunnelServer>(std::move(stub), std::move(options));
}

void ReverseTunnelServer::RegisterService(const ServiceDesc* desc,
                                          std::shared_ptr<ServiceImpl> impl) {
  // impl is dereferenced before any check, so it must not be null.
  const ServiceImpl& impl_ref = *impl;
  if (!desc->HandlerType.satisfied_by(impl_ref)) {
    std::fprintf(stderr, "service %s: handler of type %s does not satisfy %s\n",
                 desc->ServiceName.c_str(), HandlerType::TypeName(typeid(impl_ref)).c_str(),
                 desc->HandlerType.name.c_str());
    std::abort();
  }
  // Checked explicitly because emplace would silently keep the first handler for a repeated name.
  if (handlers_.count(desc->ServiceName) != 0) {
    std::fprintf(stderr, "service %s: handler already registered\n", desc->ServiceName.c_str());
    std::abort();
  }
  // Only the pointer to the descriptor is stored, so the descriptor must outlive its use by the
  // server.
  handlers_.emplace(desc->ServiceName, RegisteredService{desc, std::move(impl)});
}

std::map<std::string, ServiceInfo> ReverseTunnelServer::GetServiceInfo() const {
  std::map<std::string, ServiceInfo> out;
  for (const auto& [name, entry] : handlers_) {
    const ServiceDesc* desc = entry.desc;
    ServiceInfo info;
    for (const auto& m : desc->Methods) info.Methods.push_back({m.MethodName, false, false});
    for (const auto& s : desc->Streams)
      info.Methods.push_back({s.StreamName, s.ClientStreams, s.ServerStreams});
    info.Metadata = desc->Metadata;
    out.emplace(name, std::move(info));
  }
  return out;
}

bool ReverseTunnelServer::isClosing() {
  base::MutexLock lock(mu_);
  return state_ != reverseTunnelServerState::stateActive;
}

bool ReverseTunnelServer::isClosed() {
  base::MutexLock lock(mu_);
  return state_ == reverseTunnelServerState::stateClosed;
}

Error ReverseTunnelServer::addInstance(std::shared_ptr<halfCloseSafeReverseTunnel> stream) {
  // The state test and wg_.Add share one critical section with the state changes in Stop and
  // GracefulStop: a tunnel is either refused or already counted when they begin to wait.
  base::MutexLock lock(mu_);
  if (state_ != reverseTunnelServerState::stateActive) {
    return Error::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  }
  wg_.Add(1);
  instances_.push_back(std::move(stream));
  return Error();
}

ServeResult ReverseTunnelServer::Serve(const std::shared_ptr<Context>& ctx) {
  OpenedTunnel opened = stub_->OpenReverseTunnel(ctx);
  if (opened.error) return {false, opened.error};
  auto wrapper =
      std::make_shared<halfCloseSafeReverseTunnel>(opened.stream, options_.limits.stall_limit);
  // A refused tunnel was never added to wg_ or instances_, so it must return before EndOnExit
  // exists, whose Done would take the count below zero.
  Error refused = wrapper->Sender().ok() ? addInstance(wrapper)
                                         : Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                         "cannot start the tunnel's writer thread");
  if (refused) {
    // A Stop or GracefulStop came between opening and registering, so it
    // could not see this tunnel: end it here, or the cloud would hold a
    // tunnel that neither serves nor ends. Nothing else writes to it yet.
    (void)wrapper->Transport().CloseSend();
    wrapper->CallContext()->Cancel();
    wrapper->Sender().Shutdown();
    return {false, refused};
  }
  // Every way out ends the tunnel call, so a tunnel the cloud left open
  // (after a duplicate stream ID, say) does not outlive its Serve; then the
  // writer thread is joined and the tunnel forgotten.
  struct EndOnExit {
    ReverseTunnelServer& server;
    const std::shared_ptr<halfCloseSafeReverseTunnel>& tunnel;
    ~EndOnExit() {
      tunnel->CallContext()->Cancel();
      // Joined without holding mu_, so a slow writer does not block Stuck or Stop on the lock.
      tunnel->Sender().Shutdown();
      {
        base::MutexLock lock(server.mu_);
        std::erase(server.instances_, tunnel);
      }
      // Done comes last: when a waiting Stop returns, this tunnel has already left instances_.
      server.wg_.Done();
    }
  } end_on_exit{*this, wrapper};

  // A copy of the registry, so the multiplexer's handlers are held by its own shared pointers.
  auto registry = std::make_shared<const ServiceRegistry>(handlers_);
  auto mux = std::make_shared<tunnelMultiplexer>(
      wrapper, std::move(registry), [this] { return isClosing(); }, options_.limits,
      options_.warn);
  Error err = mux->receiveLoop(ctx->OutgoingMetadata());
  // Cancellation counts as a clean end only after Stop, and only if the caller's ctx is not done.
  // If the caller cancelled, or only GracefulStop was called, the error is kept.
  if (err.IsCanceled() && !ctx->Done() && isClosed()) err = Error();
  return {true, err};
}

void ReverseTunnelServer::GracefulStop() {
  {
    base::MutexLock lock(mu_);
    // Leaves stateClosed alone, so a GracefulStop after Stop does not move the state backwards.
    if (state_ == reverseTunnelServerState::stateActive)
      state_ = reverseTunnelServerState::stateClosing;
  }
  wg_.Wait();
}

bool ReverseTunnelServer::Stuck(std::chrono::steady_clock::duration limit) {
  base::MutexLock lock(mu_);
  for (const auto& instance : instances_) {
    if (instance->Stuck(limit)) return true;
  }
  return false;
}

void ReverseTunnelServer::Stop() {
  {
    base::MutexLock lock(mu_);
    // A Stop after GracefulStop still half-closes the tunnels; a second Stop skips this and just
    // waits.
    if (state_ != reverseTunnelServerState::stateClosed) {
      state_ = reverseTunnelServerState::stateClosed;
      for (const auto& instance : instances_) (void)instance->CloseSend();
    }
  }
  wg_.Wait();
}

}  // namespace robotagent::grpctunnel
