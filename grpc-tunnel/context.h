// Call contexts: cancellation that wakes every waiter, and the values a
// tunnelled call carries (opening metadata of the tunnel, outgoing metadata
// of the caller, incoming metadata of a call, its transport-stream view).
//
// A Context is immutable apart from its cancellation state, which it shares
// with every context derived from it by WithValues; WithCancel makes a new
// cancellation state that also ends when its parent's ends. Contexts are
// handed around as shared_ptr and may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/sync.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"

namespace robotagent::grpctunnel {

class ServerTransportStream;

// The cancellation state that contexts share. Waiters register a callback
// that wakes them; Cancel runs every callback once, outside the lock.
class CancelState {
 public:
  using Callback = std::function<void()>;
  using Token = uint64_t;

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // None while not done.
  Error Err() const EXCLUDES(mu_);
  // Ends the state with `reason` (first call wins) and runs the callbacks.
  void Cancel(Error reason = Error::Canceled()) EXCLUDES(mu_);
  // Registers `cb` to run when the state ends. Returns 0 and runs nothing
  // when it has ended already: the caller must check Done() itself.
  Token AddCallback(Callback cb) EXCLUDES(mu_);
  void RemoveCallback(Token token) EXCLUDES(mu_);

  // A state that also ends when `parent` ends, with the parent's reason.
  static std::shared_ptr<CancelState> ChildOf(const std::shared_ptr<CancelState>& parent);
  ~CancelState();

 private:
  std::atomic<bool> done_{false};
  // Set for children: the parent and our callback on it, removed when this
  // state goes away so parents do not collect dead callbacks.
  std::shared_ptr<CancelState> parent_;
  Token parent_token_ = 0;
  mutable base::Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  Token next_token_ GUARDED_BY(mu_) = 1;
  std::unordered_map<Token, Callback> callbacks_ GUARDED_BY(mu_);
};

class Context {
 public:
  // A root context: never cancelled, no values.
  static std::shared_ptr<Context> Background();
  // A child with its own cancellation state, cancelled with its parent.
  // The child unregisters from the parent when it is destroyed.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  // Copies of this context that share its cancellation and differ in one value.
  std::shared_ptr<Context> WithOutgoingMetadata(Metadata md) const;
  std::shared_ptr<Context> WithTunnelMetadata(Metadata md) const;
  std::shared_ptr<Context> WithIncomingMetadata(Metadata md) const;
  std::shared_ptr<Context> WithTransportStream(std::weak_ptr<ServerTransportStream> ts) const;

  bool Done() const { return cancel_->Done(); }
  Error Err() const { return cancel_->Err(); }
  void Cancel(Error reason = Error::Canceled()) const { cancel_->Cancel(std::move(reason)); }
  const std::shared_ptr<CancelState>& cancel_state() const { return cancel_; }

  // Values; absent ones read as empty metadata / null.
  const Metadata& OutgoingMetadata() const { return values_->outgoing; }
  const Metadata& TunnelMetadata() const { return values_->tunnel; }
  const Metadata& IncomingMetadata() const { return values_->incoming; }
  std::shared_ptr<ServerTransportStream> TransportStream() const {
    return values_->transport.lock();
  }

 private:
  struct Values {
    Metadata outgoing;
    Metadata tunnel;
    Metadata incoming;
    // Weak: the call's stream holds its context, so a strong reference back
    // would keep both alive for ever.
    std::weak_ptr<ServerTransportStream> transport;
  };
  struct Private {};

 public:
  Context(Private, std::shared_ptr<CancelState> cancel, std::shared_ptr<const Values> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}

 private:
  template <class F>
  std::shared_ptr<Context> WithChangedValues(F change) const;

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const Values> values_;
};

// Runs `wake` when `state` ends, for as long as the guard lives. Waiters
// use it to turn a cancellation into a notification of their own
// condition variable.
class CancelWaker {
 public:
  CancelWaker(std::shared_ptr<CancelState> state, CancelState::Callback wake);
  ~CancelWaker();
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

 private:
  std::shared_ptr<CancelState> state_;
  CancelState::Token token_;
};

}  // namespace robotagent::grpctunnel
