/*
 * Cancellation runs down a tree of shared states, while the values beside it are immutable and
 * copied on change. Cancel marks a state done under its lock, then runs the callbacks it took; a
 * child's callback on its parent passes the end further down. A context pairs a state with values,
 * so a derived one replaces either and shares the other.
 */
#include "grpc-tunnel/context.h"

#include <vector>

namespace robotagent::grpctunnel {

Error CancelState::Err() const {
  if (!Done()) return Error();
  base::MutexLock lock(mu_);
  return err_;
}

void CancelState::Cancel(Error reason) {
  // Run only after the lock is released: a child's callback calls Err() on this state, which takes
  // the same lock.
  std::unordered_map<Token, Callback> callbacks;
  {
    base::MutexLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = std::move(reason);
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  for (auto& [token, cb] : callbacks) cb();
}

CancelState::Token CancelState::AddCallback(Callback cb) {
  base::MutexLock lock(mu_);
  // Checked under the lock Cancel holds while it sets done_ and takes the map, so a callback is
  // either in that map or refused with 0.
  if (done_.load(std::memory_order_relaxed)) return 0;
  Token token = next_token_++;
  callbacks_.emplace(token, std::move(cb));
  return token;
}

void CancelState::RemoveCallback(Token token) {
  if (token == 0) return;
  base::MutexLock lock(mu_);
  callbacks_.erase(token);
}

std::shared_ptr<Context> Context::Background() {
  static const auto values = std::make_shared<const Values>();
  return std::make_shared<Context>(Private{}, std::make_shared<CancelState>(), values);
}

std::shared_ptr<CancelState> CancelState::ChildOf(const std::shared_ptr<CancelState>& parent) {
  auto child = std::make_shared<CancelState>();
  std::weak_ptr<CancelState> weak_child = child;
  std::weak_ptr<CancelState> weak_parent = parent;
  child->parent_ = parent;
  // Weak captures: strong ones would let the parent's map keep the child alive, so its destructor
  // could not unregister it.
  child->parent_token_ = parent->AddCallback([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (c) c->Cancel(p ? p->Err() : Error::Canceled());
  });
  // Token 0 means the parent had already ended and will not run the callback.
  if (child->parent_token_ == 0) child->Cancel(parent->Err());
  return child;
}

CancelState::~CancelState() {
  if (parent_) parent_->RemoveCallback(parent_token_);
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  return std::make_shared<Context>(Private{}, CancelState::ChildOf(parent->cancel_),
                                   parent->values_);
}

template <class F>
std::shared_ptr<Context> Context::WithChangedValues(F change) const {
  // Other contexts may share the current values, so the change goes to a copy.
  auto values = std::make_shared<Values>(*values_);
  change(*values);
  return std::make_shared<Context>(Private{}, cancel_, std::move(values));
}

std::shared_ptr<Context> Context::WithOutgoingMetadata(Metadata md) const {
  return WithChangedValues([&](Values& v) { v.outgoing = std::move(md); });
}
std::shared_ptr<Context> Context::WithTunnelMetadata(Metadata md) const {
  return WithChangedValues([&](Values& v) { v.tunnel = std::move(md); });
}
std::shared_ptr<Context> Context::WithIncomingMetadata(Metadata md) const {
  return WithChangedValues([&](Values& v) { v.incoming = std::move(md); });
}
std::shared_ptr<Context> Context::WithTransportStream(
    std::weak_ptr<ServerTransportStream> ts) const {
  return WithChangedValues([&](Values& v) { v.transport = std::move(ts); });
}

CancelWaker::CancelWaker(std::shared_ptr<CancelState> state, CancelState::Callback wake)
    : state_(std::move(state)), token_(state_->AddCallback(std::move(wake))) {}

CancelWaker::~CancelWaker() { state_->RemoveCallback(token_); }

}  // namespace robotagent::grpctunnel
