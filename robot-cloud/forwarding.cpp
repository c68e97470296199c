/*
 * Carries a call onward, either into a robot's tunnel on this node or over a gRPC channel to
 * another node, with one Upstream interface in front of both. For another node, NodeLinks finds or
 * makes the channel for its address, and then NodeCall streams raw byte buffers both ways or Unary
 * makes a single exchange. In NodeCall, requests wait in a queue and leave as gRPC reports the
 * write before them finished, while replies go from the reactions straight to the observer, ending
 * with OnClose. The channel table has one lock in NodeLinks; each NodeCall has its own for its
 * queue and state flags.
 */
#include "robot-cloud/forwarding.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"
#include "robot-cloud/addresses.h"
#include "robot-cloud/byte_buffers.h"
#include "robot-cloud/log_text.h"

namespace robotagent::robotcloud {

namespace {

using base::Mutex;
using base::MutexLock;

// Sets the request headers of a call to another node: the caller's,
// without kHopKey (this node sets its own), and only entries gRPC accepts.
void AddRequestHeaders(grpc::ClientContext* context, const cloud::Metadata& metadata,
                       const std::string& self) {
  // AddMetadata adds an entry and replaces none, so a hop header left in the caller's metadata
  // would reach the other node beside this node's own.
  for (const auto& [key, value] : grpctunnel::SendableEntries(metadata, {kHopKey})) {
    context->AddMetadata(key, value);
  }
  context->AddMetadata(kHopKey, self);
}

// Hands everything on to the TunnelCall; what it adds is the choice of status when the call
// refuses a message.
class TunnelUpstream final : public Upstream {
 public:
  TunnelUpstream(std::shared_ptr<cloud::Tunnel> tunnel, std::shared_ptr<cloud::TunnelCall> call)
      : tunnel_(std::move(tunnel)), call_(std::move(call)) {}
  grpc::Status SendMessage(std::string bytes, std::function<void(bool)> sent) override {
    if (call_->SendMessage(bytes, grpctunnel::wire::kMaxChunk, std::move(sent))) {
      return grpc::Status::OK;
    }
    if (tunnel_->robot_closed() || tunnel_->done()) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the robot's tunnel has ended");
    }
    // Refused for the tunnel's bound on what waits to be written (or the
    // call is over, and its close says so first).
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "the robot's tunnel has more waiting to be written to the robot than it "
                        "may hold; try again later");
  }
  void HalfClose() override { call_->HalfClose(); }
  void Cancel() override { call_->Cancel(); }
  std::vector<std::string> Violations() const override { return call_->Violations(); }

 private:
  const std::shared_ptr<cloud::Tunnel> tunnel_;  // the call holds it too
  const std::shared_ptr<cloud::TunnelCall> call_;
};

// A generic call to another node. It keeps itself alive until gRPC is done
// with it (OnDone). Reads start once the response headers are in, so the
// observer gets the headers first. Writes leave one at a time; the
// half-close follows the last. mu_ is never held while the observer or a
// `sent` callback runs; gRPC runs no reaction inside a Start* call.
class NodeCall final : public Upstream,
                       public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static std::shared_ptr<NodeCall> Start(const std::shared_ptr<grpc::Channel>& channel,
                                         const std::string& method, const cloud::Metadata& metadata,
                                         const std::string& self,
                                         std::chrono::system_clock::time_point deadline,
                                         std::shared_ptr<cloud::CallObserver> observer) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<NodeCall> call(new NodeCall(std::move(observer)));
    AddRequestHeaders(&call->context_, metadata, self);
    if (deadline != std::chrono::system_clock::time_point::max()) {
      call->context_.set_deadline(deadline);
    }
    // Must come before StartCall: OnDone may run on another thread as soon as the call starts. If
    // self_ were set after OnDone had cleared it, the call would hold itself forever.
    call->self_ = call;
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&call->context_, method, grpc::StubOptions(), call.get());
    call->StartCall();
    return call;
  }

  grpc::Status SendMessage(std::string bytes, std::function<void(bool)> sent) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // failed_ is not tested here: a message that comes between a failed write and OnDone is still
    // taken, StartNextLocked leaves it in the queue, and OnDone settles it with false.
    if (done_ || half_closed_) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the call to the other node is over");
    }
    writes_.push_back({ToByteBuffer(std::move(bytes)), std::move(sent)});
    // Say A, B and a half-close come in quick succession: A starts here, B waits, OnWriteDone for
    // A pops it and starts B, and OnWriteDone for B finds the queue empty and sends the
    // half-close.
    if (!writing_) StartNextLocked();
    return grpc::Status::OK;
  }

  void HalfClose() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (done_ || half_closed_) return;
    half_closed_ = true;
    if (!writing_) StartNextLocked();
  }

  // Only asks for the end. The observer still gets its OnClose, and queued messages their false,
  // when gRPC reports back through OnWriteDone and OnDone.
  void Cancel() override { context_.TryCancel(); }

  std::vector<std::string> Violations() const override { return {}; }

  void OnReadInitialMetadataDone(bool ok) override {
    // When no headers came the observer gets no headers event; the read is started all the same,
    // and on a broken call it ends in OnReadDone with false.
    if (ok) observer_->OnHeaders(grpctunnel::FromGrpc(context_.GetServerInitialMetadata()));
    StartRead(&read_buffer_);
  }

  void OnReadDone(bool ok) override {
    // False means no further message will come; the outcome follows in OnDone.
    if (!ok) return;
    std::string message = ToString(read_buffer_);
    read_buffer_.Clear();
    observer_->OnMessage(std::move(message));
    // Started only after the observer has returned. Started earlier, the next message could arrive
    // on another thread and overtake this one.
    StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override EXCLUDES(mu_) {
    // Callbacks are gathered under the lock and run after it is released, because a callback may
    // well send the next message, which takes mu_ again.
    std::vector<std::pair<std::function<void(bool)>, bool>> settled;
    {
      MutexLock lock(mu_);
      writing_ = false;
      if (!writes_.empty()) {
        settled.emplace_back(std::move(writes_.front().sent), ok);
        writes_.pop_front();
      }
      if (!ok) {
        // The call is broken: nothing more goes out; OnDone follows.
        for (auto& write : writes_) settled.emplace_back(std::move(write.sent), false);
        writes_.clear();
        failed_ = true;
      } else {
        StartNextLocked();
      }
    }
    for (auto& [sent, result] : settled) {
      if (sent) sent(result);
    }
  }

  void OnWritesDoneDone(bool) override {}

  void OnDone(const grpc::Status& status) override EXCLUDES(mu_) {
    // Setting done_ and emptying the queue under one lock means no message can slip in afterwards,
    // so each message that was taken gets its callback.
    std::vector<std::function<void(bool)>> dropped;
    {
      MutexLock lock(mu_);
      done_ = true;
      for (auto& write : writes_) dropped.push_back(std::move(write.sent));
      writes_.clear();
    }
    for (auto& sent : dropped) {
      if (sent) sent(false);
    }
    cloud::CallEnd end;
    end.status = status;
    end.trailers = grpctunnel::FromGrpc(context_.GetServerTrailingMetadata());
    end.status_present = !status.ok();
    end.close_received = true;
    observer_->OnClose(end);
    // Moving self_ into a local keeps the object alive until this method returns; clearing the
    // member directly could destroy it before observer_ is reset.
    auto self = std::move(self_);  // may be the last reference
    observer_.reset();
  }

 private:
  struct Write {
    grpc::ByteBuffer buffer;
    std::function<void(bool)> sent;
  };

  explicit NodeCall(std::shared_ptr<cloud::CallObserver> observer)
      : observer_(std::move(observer)) {}

  // Called whenever something may have become ready to go: a new message, a half-close or a
  // finished write. Messages go before the half-close, which waits for an empty queue.
  void StartNextLocked() REQUIRES(mu_) {
    if (writing_ || failed_ || done_) return;
    if (!writes_.empty()) {
      writing_ = true;
      // gRPC uses this pointer until the write is done, so the entry stays at the front until
      // OnWriteDone pops it. Adding to the back of a deque leaves references to its elements
      // valid; a vector could move them.
      StartWrite(&writes_.front().buffer);
    } else if (half_closed_ && !writes_done_started_) {
      writes_done_started_ = true;
      StartWritesDone();
    }
  }

  // A member because gRPC needs the context to live as long as the call.
  grpc::ClientContext context_;
  // Used by the reactions only, which gRPC runs one at a time for reads;
  // reset in OnDone, after which no reaction runs.
  std::shared_ptr<cloud::CallObserver> observer_;
  std::shared_ptr<NodeCall> self_;  // set until OnDone
  grpc::ByteBuffer read_buffer_;

  Mutex mu_;
  std::deque<Write> writes_ GUARDED_BY(mu_);  // the front is being written when writing_
  bool writing_ GUARDED_BY(mu_) = false;
  bool half_closed_ GUARDED_BY(mu_) = false;
  bool writes_done_started_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<Upstream> StartTunnelUpstream(cloud::Tunnel& tunnel, const std::string& method,
                                              const cloud::Metadata& metadata,
                                              std::shared_ptr<cloud::CallObserver> observer) {
  auto call = tunnel.StartCall(method, metadata, std::nullopt, std::move(observer));
  if (call == nullptr) return nullptr;
  // shared_from_this requires that the tunnel is already owned by a shared_ptr.
  return std::make_shared<TunnelUpstream>(tunnel.shared_from_this(), std::move(call));
}

// The address and TLS checks run only when a channel is to be made. A link in the table has passed
// them already, and options_ never changes. A refused address leaves the table as it was.
std::shared_ptr<grpc::Channel> NodeLinks::Channel(const std::string& node, std::string* error) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  auto it = channels_.find(node);
  if (it != channels_.end()) {
    // Idle time counts from the last request for the channel, not from the end of its last call.
    it->second.used = now;
    return it->second.channel;
  }
  if (!IsHostPort(node)) {
    *error = "node address " + LogText(node, 80) + " is not HOST:PORT";
    return nullptr;
  }
  if (!options_.tls && !IsLoopbackAddress(node)) {
    *error = "node " + node +
             " is not on a loopback address: other nodes are called in plaintext only on "
             "loopback (serve --expose with TLS to reach nodes on other machines)";
    return nullptr;
  }
  // With empty roots gRPC would fall back on its default root certificates, so a missing CA has to
  // be refused here.
  if (options_.tls && options_.root_pem.empty()) {
    *error = "no node CA to check node " + node + " with (--node-ca)";
    return nullptr;
  }
  // Links unused for the idle time go; when the table is still full, the
  // least recently used one does. Calls in flight hold their channel.
  std::erase_if(channels_,
                [&](const auto& link) { return now - link.second.used > options_.idle; });
  // With max_nodes at 256 and 256 links left, one goes and the new one makes 256 again. The empty
  // test matters when max_nodes is 0: min_element would then return end(), which must not be
  // erased.
  if (channels_.size() >= options_.max_nodes && !channels_.empty()) {
    channels_.erase(std::min_element(
        channels_.begin(), channels_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (options_.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options_.root_pem;
    ssl.pem_cert_chain = options_.cert_pem;
    ssl.pem_private_key = options_.key_pem;
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // Forwarded messages may be as large as the exposed port takes.
  args.SetMaxReceiveMessageSize(-1);
  // -1 means no limit; by default gRPC refuses received messages above 4 MB.
  args.SetMaxSendMessageSize(-1);
  // A node that went away is tried again soon after it comes back.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
  // Without this cap the wait between attempts could grow to gRPC's default of two minutes.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Does not wait for a connection, so an unreachable node still gets a link, and the trouble
  // shows in the calls made on it.
  auto channel = grpc::CreateCustomChannel(node, credentials, args);
  channels_.emplace(node, Link{.channel = channel, .used = now});
  return channel;
}

// May list links past their idle time, since those are dropped only when a new channel is made.
std::vector<std::string> NodeLinks::Nodes() const {
  MutexLock lock(mu_);
  std::vector<std::string> nodes;
  for (const auto& [node, link] : channels_) nodes.push_back(node);
  return nodes;
}

std::shared_ptr<Upstream> NodeLinks::StartCall(const std::string& node, const std::string& method,
                                               const cloud::Metadata& metadata,
                                               std::chrono::system_clock::time_point deadline,
                                               std::shared_ptr<cloud::CallObserver> observer,
                                               std::string* error) {
  auto channel = Channel(node, error);
  // The observer gets no event in this case; the null result and the error text are all the caller
  // learns.
  if (channel == nullptr) return nullptr;
  return NodeCall::Start(channel, method, metadata, options_.self, deadline, std::move(observer));
}

void NodeLinks::Unary(const std::string& node, const std::string& method,
                      const std::string& request, const cloud::Metadata& metadata,
                      std::chrono::system_clock::time_point deadline,
                      std::function<void(grpc::Status, std::string)> done) {
  std::string error;
  auto channel = Channel(node, &error);
  if (channel == nullptr) {
    // Runs on the caller's own thread before Unary returns, so the caller must not hold a lock
    // that done takes.
    done(grpc::Status(grpc::StatusCode::UNAVAILABLE, error), "");
    return;
  }
  struct Exchange {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
  };
  // gRPC uses the context and both buffers until the callback runs, so they live on the heap and
  // the callback deletes them.
  auto* exchange = new Exchange();
  exchange->request = ToByteBuffer(request);
  AddRequestHeaders(&exchange->context, metadata, options_.self);
  exchange->context.set_deadline(deadline);
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&exchange->context, method, grpc::StubOptions(), &exchange->request,
                 &exchange->response, [exchange, done = std::move(done)](grpc::Status status) {
                   // The bytes are copied out before the exchange is deleted, and done runs last,
                   // when nothing of the exchange is needed any more.
                   std::string bytes = status.ok() ? ToString(exchange->response) : "";
                   delete exchange;
                   done(std::move(status), std::move(bytes));
                 });
}

}  // namespace robotagent::robotcloud
