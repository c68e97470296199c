// Node-to-node forwarding: a call that reaches one cloud node for a robot
// whose tunnel is on another is forwarded, byte for byte and generically,
// to that node's forwarding address (its --expose port), which passes it
// into the robot's tunnel. Directory queries go to the other nodes the
// same way.
//
// Loops are avoided with the request header kHopKey: a node that forwards
// sets it to its own address, and a node that receives a call carrying it
// serves the call from its own robots only and never forwards it again.
//
// Both kinds of forwarded upstream (a tunnelled call on this node, a call
// to another node) look the same to the exposed server (Upstream): request
// messages, half-close and cancel go in; headers, messages and the close
// come out through a cloud::CallObserver.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::robotcloud {

// The request header that marks a call forwarded by another node; its value
// is that node's address.
inline constexpr char kHopKey[] = "robot-cloud-hop";

// Where a forwarded call goes. Thread safety: every method may be called
// from any thread; none blocks. Events reach the observer one at a time, in
// order, with no lock of the upstream held.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // Queues one request message; `sent` runs once it is written (true) or
  // the upstream has ended (false). When it takes no more messages, the
  // status the client's call should end with: RESOURCE_EXHAUSTED when the
  // robot's tunnel already has more waiting to be written than it may hold
  // (the client may try again later), UNAVAILABLE when the upstream is over.
  virtual grpc::Status SendMessage(std::string bytes, std::function<void(bool)> sent) = 0;
  virtual void HalfClose() = 0;
  virtual void Cancel() = 0;
  // Frame-rule breaches the robot committed on this call (tunnelled calls).
  virtual std::vector<std::string> Violations() const = 0;
};

// A call through a tunnel of this node. Null when the tunnel takes no more
// calls.
std::shared_ptr<Upstream> StartTunnelUpstream(cloud::Tunnel& tunnel, const std::string& method,
                                              const cloud::Metadata& metadata,
                                              std::shared_ptr<cloud::CallObserver> observer);

struct NodeLinkOptions {
  // This node's address (the kHopKey value it sends).
  std::string self;
  // With `tls`, other nodes are called over mutual TLS: their certificates
  // must come from the node CA `root_pem` (the system's roots are never
  // trusted), and this node presents `cert_pem`/`key_pem`, its node
  // certificate, which they check against the same CA. Without a CA no
  // channel is made. Without `tls`, in plaintext, and then only on loopback
  // addresses (as --expose serves plaintext): a node address that is not
  // loopback (the registry in Redis names it) gets no plaintext channel.
  bool tls = false;
  std::string root_pem;
  std::string cert_pem;
  std::string key_pem;
  // At most this many channels are kept; past that the least recently used
  // goes (its calls in flight go on). One unused for `idle` goes too.
  std::size_t max_nodes = 256;
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
};

// The channels to the other nodes, one per address, made on first use and
// kept while used. Only HOST:PORT addresses (IsHostPort) are dialled.
// Thread safety: every method may be called from any thread; none blocks
// on the network (calls run on gRPC's callback threads).
class NodeLinks {
 public:
  explicit NodeLinks(NodeLinkOptions options) : options_(std::move(options)) {}
  NodeLinks(const NodeLinks&) = delete;
  NodeLinks& operator=(const NodeLinks&) = delete;

  const std::string& self() const { return options_.self; }

  // The addresses that have a channel now, for tests and logs.
  std::vector<std::string> Nodes() const EXCLUDES(mu_);

  // Opens a generic call of `method` on `node`, with `metadata` (plus
  // kHopKey) as its request headers and `deadline` (none when max()). The
  // observer gets the node's response headers, messages and close; it is
  // held until the close. Null with `error` when no channel can be had.
  std::shared_ptr<Upstream> StartCall(const std::string& node, const std::string& method,
                                      const cloud::Metadata& metadata,
                                      std::chrono::system_clock::time_point deadline,
                                      std::shared_ptr<cloud::CallObserver> observer,
                                      std::string* error) EXCLUDES(mu_);

  // One unary call on `node`; `done` runs once on a gRPC thread (or at once
  // when no channel can be had) with the status and the response bytes.
  void Unary(const std::string& node, const std::string& method, const std::string& request,
             const cloud::Metadata& metadata, std::chrono::system_clock::time_point deadline,
             std::function<void(grpc::Status, std::string)> done) EXCLUDES(mu_);

 private:
  std::shared_ptr<grpc::Channel> Channel(const std::string& node, std::string* error) EXCLUDES(mu_);

  struct Link {
    std::shared_ptr<grpc::Channel> channel;
    std::chrono::steady_clock::time_point used;
  };

  const NodeLinkOptions options_;
  mutable base::Mutex mu_;
  std::map<std::string, Link> channels_ GUARDED_BY(mu_);
};

}  // namespace robotagent::robotcloud
