#include "robot-cloud/expose.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/sync.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"
#include "robot-cloud/addresses.h"
#include "robot-cloud/byte_buffers.h"
#include "robot-cloud/client_status.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/log_text.h"
#include "robot-cloud/memory.h"
#include "robot-cloud/metrics.h"
#include "robot-cloud/robot_record.h"
#include "robot-cloud/robots.h"
#include "robot-cloud/server_call.h"

namespace robotagent::robotcloud {

namespace {

using base::Mutex;
using base::MutexLock;

// The last value of `key` in a client's request metadata; nullopt without one.
std::optional<std::string> LastValue(const ClientMetadata& metadata, std::string_view key) {
  auto [first, end] = metadata.equal_range(grpc::string_ref(key.data(), key.size()));
  if (first == end) return std::nullopt;
  const auto& value = std::prev(end)->second;
  return std::string(value.data(), value.size());
}

// A status for a log line; its message may be a robot's or a client's text.
std::string Describe(const grpc::Status& status) {
  std::string text = "code " + std::to_string(status.error_code());
  if (!status.error_message().empty()) text += " (" + LogText(status.error_message()) + ")";
  return text;
}

// The caller as log lines name it (" by client alice"); nothing on an open
// gateway, which does not know.
std::string Who(const Caller& caller) {
  switch (caller.kind) {
    case Caller::Kind::kNode:
      return " by node " + LogText(caller.identity);
    case Caller::Kind::kClient:
      return " by client " + LogText(caller.identity);
    case Caller::Kind::kAnyone:
      break;
  }
  return "";
}

// What one call's checks need: who calls, and the rules (null: open).
struct Access {
  Caller caller;
  const CallerAuth* auth = nullptr;
  bool MayCall(const std::string& key, const std::string& method) const {
    return auth == nullptr || auth->MayCall(caller, key, method);
  }
};

// A call refused before anything was made for it.
class RefusedReactor final : public CallReactions {
 public:
  RefusedReactor(ServerCall* call, grpc::Status status) : call_(call), status_(std::move(status)) {}
  void OnArrived() override { call_->Finish(status_); }
  void OnDone() override { delete this; }

 private:
  ServerCall* const call_;
  const grpc::Status status_;
};

class ForwardReactor;

// One forwarded call: the bridge between the client's gRPC call (through
// its reactions) and the tunnelled call (as its observer). Shared by both,
// so it outlives whichever side ends first. Every field is guarded by mu_;
// gRPC operations are started with mu_ held (no reaction runs inside a
// Start), and the tunnel runs the observer with no lock of its own held, so
// the order is always mu_ before the tunnel's lock (and the call's). The
// client's call completes on the tunnel's I/O queue (server_call.h), so
// both sides' events run on that one thread.
class Bridge final : public cloud::CallObserver, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(ServerCall* call, const ExposeOptions& options, Access access, CallBudget::Slot slot)
      : slot_(std::move(slot)),
        method_(TunnelMethod(call->method())),
        pending_limit_(options.pending_limit),
        log_(options.access_log),
        refusal_log_(options.log),
        access_(std::move(access)),
        call_stream_(call) {}

  // Chooses the robot (through the fleet when there is one, which may
  // answer later on another thread) and opens the call. The reactor is
  // attached. `forwarded`: another node sent the call.
  void Begin(ForwardReactor* reactor, cloud::CloudPeer& peer, const Fleet* fleet, bool forwarded)
      EXCLUDES(mu_);

  // The reactor's reactions.
  void ReadDone(bool ok) EXCLUDES(mu_);
  void WriteDone(bool ok) EXCLUDES(mu_);
  void ClientCancelled() EXCLUDES(mu_);
  void ReactorDone() EXCLUDES(mu_);

  // The tunnelled call's events.
  void OnHeaders(const cloud::Metadata& headers) override EXCLUDES(mu_);
  void OnMessage(std::string message) override EXCLUDES(mu_);
  void OnClose(const cloud::CallEnd& end) override EXCLUDES(mu_);

  grpc::ByteBuffer* read_buffer() { return &read_buffer_; }

 private:
  // Opens the call where `route` says, or refuses it.
  void Open(const Route& route, const Fleet* fleet) EXCLUDES(mu_);
  void ReadNextLocked() REQUIRES(mu_);
  void WriteNextLocked() REQUIRES(mu_);
  // Finishes the client's call once the writes in flight are done.
  void FinishLocked(const grpc::Status& status) REQUIRES(mu_);
  // The call's line in the access log; a refusal by the policy goes to the
  // node's log as well.
  void Log(const std::string& outcome, bool denied = false);

  // The call's place in the node's budget, given back when the bridge goes:
  // once both the client's call and the tunnelled call are over.
  const CallBudget::Slot slot_;
  const std::string method_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::size_t pending_limit_;
  const std::function<void(const std::string&)> log_;          // the access log
  const std::function<void(const std::string&)> refusal_log_;  // the node's log
  const Access access_;

  Mutex mu_;
  ForwardReactor* reactor_ GUARDED_BY(mu_) = nullptr;    // null once gRPC is done with it
  ServerCall* call_stream_ GUARDED_BY(mu_);              // valid while reactor_ is
  std::string robot_ GUARDED_BY(mu_);                    // the robot's label
  std::optional<std::string> selector_ GUARDED_BY(mu_);  // the "robot" header
  cloud::Metadata headers_ GUARDED_BY(mu_);              // what goes upstream, less the selector
  std::chrono::system_clock::time_point deadline_ GUARDED_BY(mu_);
  std::shared_ptr<Upstream> call_ GUARDED_BY(mu_);
  bool robot_closed_ GUARDED_BY(mu_) = false;  // the tunnelled call has ended
  bool client_cancelled_ GUARDED_BY(mu_) = false;
  bool headers_sent_ GUARDED_BY(mu_) = false;
  std::deque<grpc::ByteBuffer> to_client_ GUARDED_BY(mu_);  // the front is being written
  std::size_t to_client_bytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> finish_ GUARDED_BY(mu_);  // Finish once writing_ ends
  bool finished_ GUARDED_BY(mu_) = false;               // Finish was called
  // The target of the one outstanding read; gRPC fills it, ReadDone takes it.
  grpc::ByteBuffer read_buffer_;
};

class ForwardReactor final : public CallReactions {
 public:
  ForwardReactor(ServerCall* call, cloud::CloudPeer& peer, const ExposeOptions& options,
                 const Fleet* fleet, Access access, bool forwarded, CallBudget::Slot slot)
      : bridge_(std::make_shared<Bridge>(call, options, std::move(access), std::move(slot))),
        peer_(peer),
        fleet_(fleet),
        forwarded_(forwarded) {}

  void OnArrived() override {
    NoteBusy();
    bridge_->Begin(this, peer_, fleet_, forwarded_);
  }

  // Each message either way, and the end, mark the node busy (memory.h).
  void OnReadDone(bool ok) override {
    NoteBusy();
    bridge_->ReadDone(ok);
  }
  void OnWriteDone(bool ok) override {
    NoteBusy();
    bridge_->WriteDone(ok);
  }
  void OnCancel() override { bridge_->ClientCancelled(); }
  void OnDone() override {
    NoteBusy();
    bridge_->ReactorDone();
    delete this;
  }

 private:
  const std::shared_ptr<Bridge> bridge_;
  cloud::CloudPeer& peer_;
  const Fleet* const fleet_;
  const bool forwarded_;
};

void Bridge::Begin(ForwardReactor* reactor, cloud::CloudPeer& peer, const Fleet* fleet,
                   bool forwarded) {
  std::optional<std::string> selector;
  {
    MutexLock lock(mu_);
    reactor_ = reactor;
    selector = LastValue(call_stream_->client_metadata(), kRobotKey);
    selector_ = selector;
    // The robot as the client names it must be one it may call: a refusal
    // here says nothing of whether that robot is connected.
    if (selector && !access_.MayCall(*selector, method_)) {
      robot_ = *selector;
      FinishLocked(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                "not allowed to call " + method_ + " of robot " + *selector));
      return;
    }
    headers_ = ForwardedRequestHeaders(call_stream_->client_metadata());
    deadline_ = call_stream_->deadline();
  }
  if (fleet == nullptr) {
    // A node on its own: this node's robots, as robot-cloud's commands
    // find them.
    Open(RouteToLocalRobot(peer, nullptr, selector), nullptr);
    return;
  }
  fleet->Resolve(selector, forwarded,
                 [self = shared_from_this(), fleet](Route route) { self->Open(route, fleet); });
}

void Bridge::Open(const Route& route, const Fleet* fleet) {
  MutexLock lock(mu_);
  robot_ = route.label;
  if (reactor_ == nullptr || finished_ || finish_) return;  // the client went meanwhile
  if (route.tunnel == nullptr && route.node.empty()) {
    FinishLocked(route.refusal);
    return;
  }
  // And so must the robot it reached, by its key.
  if (route.tunnel != nullptr) {
    std::string key = fleet != nullptr ? fleet->directory()->KeyOf(route.tunnel->id())
                                       : RobotName(route.tunnel->opening_metadata());
    if (!access_.MayCall(key, method_)) {
      FinishLocked(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                "not allowed to call " + method_ + " of robot " + key));
      return;
    }
  }
  std::string refused = "the tunnel of robot " + robot_ + " takes no more calls";
  if (route.tunnel != nullptr) {
    call_ = StartTunnelUpstream(*route.tunnel, method_, headers_, shared_from_this());
  } else {
    cloud::Metadata headers = headers_;
    headers[kRobotKey] = {*selector_};
    call_ = fleet->links()->StartCall(route.node, method_, headers, deadline_, shared_from_this(),
                                      &refused);
  }
  if (call_ == nullptr) {
    if (route.tunnel != nullptr) metrics::Refused("tunnel_calls");
    robot_closed_ = true;
    FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, refused));
    return;
  }
  ReadNextLocked();
}

void Bridge::ReadNextLocked() {
  if (reactor_ != nullptr && !finished_ && !finish_) call_stream_->StartRead(&read_buffer_);
}

void Bridge::ReadDone(bool ok) {
  MutexLock lock(mu_);
  if (finished_ || finish_ || robot_closed_) return;
  if (!ok) {
    // The client half-closed, or cancelled: a cancel fails the read too, and
    // may do so before OnCancel runs. A half-close then would let the robot
    // end the call as if all went well; OnCancel cancels it instead.
    if (call_stream_ == nullptr || !call_stream_->cancelled()) call_->HalfClose();
    return;
  }
  std::string message = ToString(read_buffer_);
  read_buffer_.Clear();
  metrics::BytesToRobot(message.size());
  // The next message is read once this one is written into the tunnel, so
  // a fast client cannot fill the tunnel's queue.
  std::weak_ptr<Bridge> weak = weak_from_this();
  grpc::Status queued = call_->SendMessage(std::move(message), [weak](bool sent) {
    auto self = weak.lock();
    if (self == nullptr || !sent) return;  // a tunnel that ended closes the call
    MutexLock lock(self->mu_);
    self->ReadNextLocked();
  });
  if (!queued.ok()) {
    if (queued.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      metrics::Refused("tunnel_send");
    }
    // Never left waiting for a read that will not come: the call ends, and
    // the robot hears of it.
    call_->Cancel();
    FinishLocked(queued);
  }
}

void Bridge::OnHeaders(const cloud::Metadata& headers) {
  MutexLock lock(mu_);
  if (reactor_ == nullptr || finished_ || finish_ || headers_sent_) return;
  for (const auto& [key, value] : ReturnedMetadata(headers)) {
    call_stream_->AddInitialMetadata(key, value);
  }
  headers_sent_ = true;
  call_stream_->StartSendInitialMetadata();
}

void Bridge::OnMessage(std::string message) {
  MutexLock lock(mu_);
  if (reactor_ == nullptr || finished_ || finish_) return;
  metrics::BytesToClient(message.size());
  if (to_client_bytes_ + message.size() > pending_limit_) {
    metrics::Refused("client_pending");
    if (call_ != nullptr) call_->Cancel();
    FinishLocked(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "the client reads the robot's responses too slowly: more than " +
                                  std::to_string(pending_limit_) + " bytes wait"));
    return;
  }
  to_client_bytes_ += message.size();
  to_client_.push_back(ToByteBuffer(std::move(message)));
  WriteNextLocked();
}

void Bridge::WriteNextLocked() {
  if (writing_ || to_client_.empty() || reactor_ == nullptr || finished_) return;
  writing_ = true;
  headers_sent_ = true;  // the first write sends the headers
  call_stream_->StartWrite(&to_client_.front());
}

void Bridge::WriteDone(bool ok) {
  MutexLock lock(mu_);
  writing_ = false;
  if (!to_client_.empty()) {
    to_client_bytes_ -= to_client_.front().Length();
    to_client_.pop_front();
  }
  if (!ok) {
    // The client's call is broken; ClientCancelled follows.
    to_client_.clear();
    to_client_bytes_ = 0;
  }
  WriteNextLocked();
  if (!writing_ && finish_ && !finished_) {
    finished_ = true;
    call_stream_->Finish(*finish_);
  }
}

void Bridge::OnClose(const cloud::CallEnd& end) {
  // The robot's or the other node's code goes on only when it is gRPC's.
  grpc::Status status = ClientStatus(end.status);
  std::string outcome;
  {
    MutexLock lock(mu_);
    robot_closed_ = true;
    if (status.ok() && call_ != nullptr) {
      const auto violations = call_->Violations();
      if (!violations.empty()) {
        status = grpc::Status(grpc::StatusCode::INTERNAL,
                              "the robot broke the frame rules: " + violations.front());
      }
    }
    outcome =
        (client_cancelled_ ? "cancelled by the client; robot closed with " : "robot closed with ") +
        Describe(status);
    if (!IsGrpcCode(end.robot_code)) {
      outcome += " (sent as code " + std::to_string(end.robot_code) + ", which is not a gRPC code)";
    }
    if (reactor_ != nullptr && !finished_ && !finish_) {
      for (const auto& [key, value] : ReturnedMetadata(end.trailers)) {
        call_stream_->AddTrailingMetadata(key, value);
      }
      FinishLocked(status);
    }
  }
  Log(outcome);
}

void Bridge::ClientCancelled() {
  MutexLock lock(mu_);
  client_cancelled_ = true;
  // The robot hears of it; its close only reaches the log.
  if (call_ != nullptr && !robot_closed_) call_->Cancel();
  to_client_.erase(to_client_.begin() + (writing_ ? 1 : 0), to_client_.end());
  FinishLocked(grpc::Status::CANCELLED);
}

void Bridge::ReactorDone() {
  std::string outcome;
  bool denied = false;
  {
    MutexLock lock(mu_);
    reactor_ = nullptr;
    call_stream_ = nullptr;
    metrics::CallEnded(method_, finish_ ? finish_->error_code() : grpc::StatusCode::CANCELLED,
                       std::chrono::steady_clock::now() - started_);
    if (call_ == nullptr) {
      const grpc::Status status = finish_.value_or(grpc::Status::OK);
      outcome = "refused: " + Describe(status);
      denied = status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
    }
  }
  if (!outcome.empty()) Log(outcome, denied);
}

void Bridge::FinishLocked(const grpc::Status& status) {
  if (finished_ || finish_ || reactor_ == nullptr) return;
  finish_ = status;
  if (writing_) return;  // WriteDone finishes
  finished_ = true;
  call_stream_->Finish(status);
}

void Bridge::Log(const std::string& outcome, bool denied) {
  const auto& log = denied && refusal_log_ ? refusal_log_ : log_;
  if (!log) return;
  std::string robot;
  {
    MutexLock lock(mu_);
    robot = robot_.empty() ? "no robot" : "robot " + LogText(robot_);
  }
  log("call " + LogText(method_) + " to " + robot + Who(access_.caller) + ": " + outcome);
}

// One call to robot_tunnel.RobotService, answered by the node: reads the
// request, asks the fleet, writes the answer and the status. The fleet's
// answer may come on another thread; the reactor waits for it (gRPC's
// OnDone comes only after Finish), and a client that goes meanwhile only
// makes the answer go nowhere.
class DirectoryReactor final : public CallReactions {
 public:
  DirectoryReactor(ServerCall* call, const Fleet& fleet,
                   std::function<void(const std::string&)> log,
                   std::function<void(const std::string&)> refusal_log, Access access,
                   bool forwarded, CallBudget::Slot slot)
      : slot_(std::move(slot)),
        call_(call),
        fleet_(fleet),
        method_(call->method()),
        log_(std::move(log)),
        refusal_log_(std::move(refusal_log)),
        access_(std::move(access)),
        forwarded_(forwarded),
        deadline_(call->deadline()) {}

  void OnArrived() override {
    NoteBusy();
    if (access_.auth != nullptr && !access_.auth->MayReadDirectory(access_.caller)) {
      Log("refused: not allowed to read the directory", true);
      call_->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                 "not allowed to read the robots' directory"));
      return;
    }
    call_->StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      call_->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    std::string request = ToString(request_);
    request_.Clear();
    // Keys the caller may not call are neither asked for nor answered.
    std::function<bool(const std::string&)> keep;
    if (access_.auth != nullptr && access_.auth->Restricts(access_.caller)) {
      keep = [auth = access_.auth, caller = access_.caller](const std::string& key) {
        return auth->MaySee(caller, key);
      };
      request = FilterDirectoryRequest(method_, request, keep);
    }
    fleet_.Answer(method_, request, forwarded_, deadline_,
                  [this, keep](grpc::Status status, std::string response) {
                    if (!status.ok()) {
                      Log("refused: " + Describe(status));
                      call_->Finish(status);
                      return;
                    }
                    if (keep) response = FilterDirectoryResponse(method_, response, keep);
                    response_ = ToByteBuffer(std::move(response));
                    call_->StartWriteAndFinish(&response_, grpc::Status::OK);
                  });
  }

  void OnDone() override { delete this; }

 private:
  // The call's line in the access log; a refusal by the policy goes to the
  // node's log instead.
  void Log(const std::string& outcome, bool denied = false) {
    const auto& log = denied && refusal_log_ ? refusal_log_ : log_;
    if (log) log("directory call " + LogText(method_) + Who(access_.caller) + ": " + outcome);
  }

  const CallBudget::Slot slot_;
  ServerCall* const call_;
  const Fleet& fleet_;
  const std::string method_;
  const std::function<void(const std::string&)> log_;          // the access log
  const std::function<void(const std::string&)> refusal_log_;  // the node's log
  const Access access_;
  const bool forwarded_;
  const std::chrono::system_clock::time_point deadline_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

// Who a client is for the budget of calls in flight: its address without
// the port ("ipv4:10.0.0.7:53211" -> "ipv4:10.0.0.7"), so that one host
// cannot take more by opening more connections.
std::string ClientKey(const std::string& peer) {
  const auto colon = peer.rfind(':');
  const auto scheme = peer.find(':');
  if (colon == std::string::npos || colon == scheme) return peer;
  return peer.substr(0, colon);
}

}  // namespace

class ExposeServer::Service final {
 public:
  Service(cloud::CloudPeer& peer, ExposeOptions options)
      : peer_(peer),
        options_(std::move(options)),
        budget_(options_.calls),
        refusals_(std::chrono::seconds(10), options_.log),
        unauthenticated_(std::chrono::seconds(1), options_.log) {}

  // Runs on the arrivals' thread for each call (server_call.h).
  CallReactions* Arrive(ServerCall* call) {
    // Who calls, before anything is made for the call.
    Access access{.caller = {}, .auth = options_.auth.get()};
    const auto& metadata = call->client_metadata();
    if (access.auth != nullptr) {
      const PeerCertificate certificate{
          .leaf_pem = call->AuthProperty(GRPC_X509_PEM_CERT_PROPERTY_NAME),
          .chain_pem = call->AuthProperty(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME),
          .common_name = call->AuthProperty(GRPC_X509_CN_PROPERTY_NAME)};
      const grpc::Status status = access.auth->Authenticate(
          certificate, LastValue(metadata, kAuthorizationKey), &access.caller);
      if (!status.ok()) {
        unauthenticated_.Add("call " + LogText(call->method()) + " from " + LogText(call->peer()) +
                             " refused: " + Describe(status));
        return new RefusedReactor(call, status);
      }
    }
    // The hop header is a node's; an authenticated client may not send it.
    const bool hop = LastValue(metadata, kHopKey).has_value();
    if (hop && access.caller.kind == Caller::Kind::kClient) {
      if (options_.log) {
        options_.log("call " + LogText(call->method()) + Who(access.caller) +
                     ": refused: it carries " + kHopKey + ", which only nodes send");
      }
      return new RefusedReactor(call, grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                                   std::string(kHopKey) + " is for nodes only"));
    }
    // Its place in the budget of calls in flight: an authenticated client's
    // by its identity, anyone else's by its address.
    CallBudget::Slot slot;
    const std::string client = access.caller.kind == Caller::Kind::kClient
                                   ? "caller " + access.caller.identity
                                   : ClientKey(call->peer());
    if (grpc::Status taken = budget_.Take(client, &slot); !taken.ok()) {
      metrics::Refused("gateway_calls");
      refusals_.Add("refused a call of " + LogText(call->method()) + " from " + LogText(client) +
                    ": " + taken.error_message());
      return new RefusedReactor(call, taken);
    }
    // Once set, the fleet is held by options_.fleet as long as the server.
    const Fleet* fleet = options_.fleet != nullptr ? options_.fleet->Get().get() : nullptr;
    if (fleet != nullptr && call->method().starts_with(kRobotServicePrefix)) {
      return new DirectoryReactor(call, *fleet, options_.access_log, options_.log,
                                  std::move(access), hop, std::move(slot));
    }
    return new ForwardReactor(call, peer_, options_, fleet, std::move(access), hop,
                              std::move(slot));
  }

  std::size_t calls() const { return budget_.calls(); }

 private:
  cloud::CloudPeer& peer_;
  const ExposeOptions options_;
  CallBudget budget_;
  RateLimitedLog refusals_;
  RateLimitedLog unauthenticated_;
};

std::unique_ptr<ExposeServer> ExposeServer::Create(const ExposeOptions& options,
                                                   std::string* error) {
  const bool tls = !options.cert_pem.empty() || !options.key_pem.empty();
  const bool loopback = IsLoopbackAddress(options.listen_address);
  if (!tls && !loopback) {
    *error = "plaintext is served on loopback only; " + options.listen_address +
             " needs a certificate and key";
    return nullptr;
  }
  const bool authenticated = options.auth != nullptr && options.auth->required();
  if (!authenticated && !loopback && !options.allow_unauthenticated) {
    *error = "callers are authenticated on " + options.listen_address +
             " (not loopback): give --expose-client-ca or --expose-tokens, or "
             "--expose-unauthenticated to serve every caller";
    return nullptr;
  }
  const std::string client_roots = options.auth != nullptr ? options.auth->client_roots() : "";
  if (!tls && !client_roots.empty()) {
    *error = "client certificates need TLS: give the gateway a certificate and key";
    return nullptr;
  }
  std::unique_ptr<ExposeServer> server(new ExposeServer());
  server->options_ = options;
  return server;
}

bool ExposeServer::Serve(cloud::CloudPeer& peer, std::string* error) {
  service_ = std::make_unique<Service>(peer, options_);
  // Messages larger than gRPC's default 4 MiB pass, as through the tunnel,
  // which cuts them; what a client may make the tool hold stays bounded.
  // Client certificates are asked for, and checked when shown; a call
  // without one may still come with a token, so none is required here
  // (each call is authenticated on its own).
  CallServerOptions server_options{
      .listen_address = options_.listen_address,
      .cert_pem = options_.cert_pem,
      .key_pem = options_.key_pem,
      .client_roots = options_.auth != nullptr ? options_.auth->client_roots() : "",
      .max_receive_message_bytes = static_cast<int>(
          std::min<std::size_t>(options_.max_request_bytes, std::numeric_limits<int>::max())),
      .max_idle = options_.max_idle,
      .handshake_timeout = options_.handshake_timeout,
      // The calls run on the peer's I/O threads, with the tunnels they go
      // through.
      .queues = peer.io_queues()};
  calls_ = GenericCallServer::Start(
      server_options,
      [service = service_.get()](ServerCall* call) { return service->Arrive(call); }, error);
  if (calls_ == nullptr) {
    const bool tls = !options_.cert_pem.empty() || !options_.key_pem.empty();
    *error = "cannot serve on " + options_.listen_address +
             (tls ? " with the given certificate and key" : "");
    return false;
  }
  port_ = calls_->port();
  peer_ = &peer;
  queue_user_ = peer.AddQueueUser([this] { Shutdown(); });
  return true;
}

std::unique_ptr<ExposeServer> ExposeServer::Start(cloud::CloudPeer& peer,
                                                  const ExposeOptions& options,
                                                  std::string* error) {
  auto server = Create(options, error);
  if (server == nullptr || !server->Serve(peer, error)) return nullptr;
  return server;
}

ExposeServer::~ExposeServer() {
  if (peer_ != nullptr) peer_->RemoveQueueUser(queue_user_);
  Shutdown();
}

std::size_t ExposeServer::calls() const { return service_ != nullptr ? service_->calls() : 0; }

void ExposeServer::Shutdown() {
  // Every call is cancelled after the grace; their last events run on the
  // peer's threads.
  if (calls_ != nullptr) calls_->Shutdown(std::chrono::seconds(1));
}

std::string TunnelMethod(std::string_view method) {
  constexpr std::string_view kAlpha =
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
  if (method == kAlpha) return "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  return std::string(method);
}

cloud::Metadata ForwardedRequestHeaders(const ClientMetadata& client_metadata) {
  return grpctunnel::ForwardedMetadata(grpctunnel::FromGrpc(client_metadata),
                                       {kRobotKey, kHopKey, kAuthorizationKey});
}

grpctunnel::MetadataEntries ReturnedMetadata(const cloud::Metadata& robot) {
  return grpctunnel::SendableEntries(robot);
}

}  // namespace robotagent::robotcloud
