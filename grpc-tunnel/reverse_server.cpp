#include "grpc-tunnel/reverse_server.h"

#include <cstdio>
#include <cstdlib>

namespace robotagent::grpctunnel {

Error halfCloseSafeReverseTunnel::CloseSend() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (!sentCloseSend_) {
    sentCloseSend_ = true;
    closeSendResult_ = stream_->CloseSend();
  }
  return closeSendResult_;
}

Error halfCloseSafeReverseTunnel::Send(const tunnelpb::ServerToClient& frame, Flush flush) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::EndOfStream();
  return stream_->Send(frame, flush);
}

namespace {

// Half-closes the robot's side, then cancels the call, which ends it for
// the cloud too whatever the cloud does.
void EndTunnel(halfCloseSafeReverseTunnel& tunnel) {
  (void)tunnel.CloseSend();
  tunnel.Context()->Cancel();
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(
    std::shared_ptr<TunnelServiceClient> stub) {
  return std::make_shared<ReverseTunnelServer>(std::move(stub));
}

void ReverseTunnelServer::RegisterService(const ServiceDesc* desc,
                                          std::shared_ptr<ServiceImpl> impl) {
  const ServiceImpl& impl_ref = *impl;
  if (!desc->HandlerType.satisfied_by(impl_ref)) {
    std::fprintf(stderr, "service %s: handler of type %s does not satisfy %s\n",
                 desc->ServiceName.c_str(), HandlerType::TypeName(typeid(impl_ref)).c_str(),
                 desc->HandlerType.name.c_str());
    std::abort();
  }
  if (handlers_.count(desc->ServiceName) != 0) {
    std::fprintf(stderr, "service %s: handler already registered\n", desc->ServiceName.c_str());
    std::abort();
  }
  handlers_.emplace(desc->ServiceName, std::make_pair(desc, std::move(impl)));
}

std::map<std::string, ServiceInfo> ReverseTunnelServer::GetServiceInfo() const {
  std::map<std::string, ServiceInfo> out;
  for (const auto& [name, entry] : handlers_) {
    const ServiceDesc* desc = entry.first;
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
  std::lock_guard lock(mu_);
  return state_ != reverseTunnelServerState::stateActive;
}

bool ReverseTunnelServer::isClosed() {
  std::lock_guard lock(mu_);
  return state_ == reverseTunnelServerState::stateClosed;
}

Error ReverseTunnelServer::addInstance(std::shared_ptr<halfCloseSafeReverseTunnel> stream) {
  std::lock_guard lock(mu_);
  if (state_ != reverseTunnelServerState::stateActive) {
    return Error::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  }
  wg_.Add(1);
  instances_.push_back(std::move(stream));
  return Error();
}

std::pair<bool, Error> ReverseTunnelServer::Serve(const std::shared_ptr<Context>& ctx) {
  auto [opened, open_err] = stub_->OpenReverseTunnel(ctx);
  if (open_err) return {false, open_err};
  auto wrapper = std::make_shared<halfCloseSafeReverseTunnel>(std::move(opened));
  if (Error err = addInstance(wrapper)) {
    // A Stop or GracefulStop came between opening and registering, so it
    // could not see this tunnel: end it here, or the cloud would hold a
    // tunnel that neither serves nor ends.
    EndTunnel(*wrapper);
    return {false, err};
  }
  // Every way out ends the tunnel call, so a tunnel left open by the cloud
  // (after a duplicate stream ID, say) does not outlive its Serve.
  struct EndOnExit {
    halfCloseSafeReverseTunnel& tunnel;
    WaitGroup& wg;
    ~EndOnExit() {
      tunnel.Context()->Cancel();
      wg.Done();
    }
  } end_on_exit{*wrapper, wg_};

  auto registry = std::make_shared<const ServiceRegistry>(handlers_);
  auto mux =
      std::make_shared<tunnelServer>(wrapper, std::move(registry), [this] { return isClosing(); });
  Error err = mux->serve(ctx->OutgoingMetadata());
  if (err.IsCanceled() && !ctx->Done() && isClosed()) err = Error();
  return {true, err};
}

void ReverseTunnelServer::GracefulStop() {
  {
    std::lock_guard lock(mu_);
    if (state_ == reverseTunnelServerState::stateActive)
      state_ = reverseTunnelServerState::stateClosing;
  }
  wg_.Wait();
}

void ReverseTunnelServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (state_ != reverseTunnelServerState::stateClosed) {
      state_ = reverseTunnelServerState::stateClosed;
      for (const auto& instance : instances_) (void)instance->CloseSend();
    }
  }
  wg_.Wait();
}

}  // namespace robotagent::grpctunnel
