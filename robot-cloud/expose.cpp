#include "robot-cloud/expose.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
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
#include "robot-cloud/robots.h"

namespace robotagent::robotcloud {

namespace {

using base::Mutex;
using base::MutexLock;

using ClientMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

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

class ForwardReactor;

// One forwarded call: the bridge between the client's gRPC call (through
// its reactor) and the tunnelled call (as its observer). Shared by both, so
// it outlives whichever side ends first. Every field is guarded by mu_; gRPC
// operations are started with mu_ held (gRPC runs no reaction inline), and
// the tunnel runs the observer with no lock of its own held, so the order is
// always mu_ before the tunnel's lock.
class Bridge final : public cloud::CallObserver, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(grpc::GenericCallbackServerContext* context, const ExposeOptions& options)
      : method_(TunnelMethod(context->method())),
        pending_limit_(options.pending_limit),
        log_(options.log),
        context_(context) {}

  // Chooses the robot (through the fleet when there is one, which may
  // answer later on another thread) and opens the call. The reactor is
  // attached.
  void Begin(ForwardReactor* reactor, cloud::CloudPeer& peer, const Fleet* fleet) EXCLUDES(mu_);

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
  void Log(const std::string& outcome);

  const std::string method_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::size_t pending_limit_;
  const std::function<void(const std::string&)> log_;

  Mutex mu_;
  ForwardReactor* reactor_ GUARDED_BY(mu_) = nullptr;            // null once gRPC is done with it
  grpc::GenericCallbackServerContext* context_ GUARDED_BY(mu_);  // valid while reactor_ is
  std::string robot_ GUARDED_BY(mu_);                            // the robot's label
  std::optional<std::string> selector_ GUARDED_BY(mu_);          // the "robot" header
  cloud::Metadata headers_ GUARDED_BY(mu_);  // what goes upstream, less the selector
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

class ForwardReactor final : public grpc::ServerGenericBidiReactor {
 public:
  ForwardReactor(grpc::GenericCallbackServerContext* context, cloud::CloudPeer& peer,
                 const ExposeOptions& options, const Fleet* fleet)
      : bridge_(std::make_shared<Bridge>(context, options)) {
    NoteBusy();
    bridge_->Begin(this, peer, fleet);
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
};

void Bridge::Begin(ForwardReactor* reactor, cloud::CloudPeer& peer, const Fleet* fleet) {
  bool forwarded = false;
  std::optional<std::string> selector;
  {
    MutexLock lock(mu_);
    reactor_ = reactor;
    selector = LastValue(context_->client_metadata(), kRobotKey);
    forwarded = LastValue(context_->client_metadata(), kHopKey).has_value();
    selector_ = selector;
    headers_ = ForwardedRequestHeaders(context_->client_metadata());
    deadline_ = context_->deadline();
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
  if (reactor_ != nullptr && !finished_ && !finish_) reactor_->StartRead(&read_buffer_);
}

void Bridge::ReadDone(bool ok) {
  MutexLock lock(mu_);
  if (finished_ || finish_ || robot_closed_) return;
  if (!ok) {
    // The client half-closed, or cancelled: a cancel fails the read too, and
    // may do so before OnCancel runs. A half-close then would let the robot
    // end the call as if all went well; OnCancel cancels it instead.
    if (context_ == nullptr || !context_->IsCancelled()) call_->HalfClose();
    return;
  }
  std::string message = ToString(read_buffer_);
  read_buffer_.Clear();
  metrics::BytesToRobot(message.size());
  // The next message is read once this one is written into the tunnel, so
  // a fast client cannot fill the tunnel's queue.
  std::weak_ptr<Bridge> weak = weak_from_this();
  call_->SendMessage(std::move(message), [weak](bool sent) {
    auto self = weak.lock();
    if (self == nullptr || !sent) return;  // a tunnel that ended closes the call
    MutexLock lock(self->mu_);
    self->ReadNextLocked();
  });
}

void Bridge::OnHeaders(const cloud::Metadata& headers) {
  MutexLock lock(mu_);
  if (reactor_ == nullptr || finished_ || finish_ || headers_sent_) return;
  for (const auto& [key, value] : ReturnedMetadata(headers)) {
    context_->AddInitialMetadata(key, value);
  }
  headers_sent_ = true;
  reactor_->StartSendInitialMetadata();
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
  reactor_->StartWrite(&to_client_.front());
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
    reactor_->Finish(*finish_);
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
    if (!IsGrpcCode(end.status.error_code())) {
      outcome += " (sent as code " + std::to_string(end.status.error_code()) +
                 ", which is not a gRPC code)";
    }
    if (reactor_ != nullptr && !finished_ && !finish_) {
      for (const auto& [key, value] : ReturnedMetadata(end.trailers)) {
        context_->AddTrailingMetadata(key, value);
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
  {
    MutexLock lock(mu_);
    reactor_ = nullptr;
    context_ = nullptr;
    metrics::CallEnded(method_, finish_ ? finish_->error_code() : grpc::StatusCode::CANCELLED,
                       std::chrono::steady_clock::now() - started_);
    if (call_ == nullptr) outcome = "refused: " + Describe(finish_.value_or(grpc::Status::OK));
  }
  if (!outcome.empty()) Log(outcome);
}

void Bridge::FinishLocked(const grpc::Status& status) {
  if (finished_ || finish_ || reactor_ == nullptr) return;
  finish_ = status;
  if (writing_) return;  // WriteDone finishes
  finished_ = true;
  reactor_->Finish(status);
}

void Bridge::Log(const std::string& outcome) {
  if (!log_) return;
  std::string robot;
  {
    MutexLock lock(mu_);
    robot = robot_.empty() ? "no robot" : "robot " + LogText(robot_);
  }
  log_("call " + LogText(method_) + " to " + robot + ": " + outcome);
}

// One call to robot_tunnel.RobotService, answered by the node: reads the
// request, asks the fleet, writes the answer and the status. The fleet's
// answer may come on another thread; the reactor waits for it (gRPC's
// OnDone comes only after Finish), and a client that goes meanwhile only
// makes the answer go nowhere.
class DirectoryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  DirectoryReactor(grpc::GenericCallbackServerContext* context, const Fleet& fleet,
                   std::function<void(const std::string&)> log)
      : fleet_(fleet), method_(context->method()), log_(std::move(log)) {
    NoteBusy();
    forwarded_ = LastValue(context->client_metadata(), kHopKey).has_value();
    deadline_ = context->deadline();
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    std::string request = ToString(request_);
    request_.Clear();
    fleet_.Answer(method_, request, forwarded_, deadline_,
                  [this](grpc::Status status, std::string response) {
                    if (!status.ok()) {
                      Log("refused: " + Describe(status));
                      Finish(status);
                      return;
                    }
                    response_ = ToByteBuffer(std::move(response));
                    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
                  });
  }

  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  void Log(const std::string& outcome) {
    if (log_) log_("directory call " + LogText(method_) + ": " + outcome);
  }

  const Fleet& fleet_;
  const std::string method_;
  const std::function<void(const std::string&)> log_;
  bool forwarded_ = false;
  std::chrono::system_clock::time_point deadline_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

class ExposeServer::Service final : public grpc::CallbackGenericService {
 public:
  Service(cloud::CloudPeer& peer, ExposeOptions options)
      : peer_(peer), options_(std::move(options)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    // Once set, the fleet is held by options_.fleet as long as the server.
    const Fleet* fleet = options_.fleet != nullptr ? options_.fleet->Get().get() : nullptr;
    if (fleet != nullptr && context->method().starts_with(kRobotServicePrefix)) {
      return new DirectoryReactor(context, *fleet, options_.log);
    }
    return new ForwardReactor(context, peer_, options_, fleet);
  }

 private:
  cloud::CloudPeer& peer_;
  const ExposeOptions options_;
};

std::unique_ptr<ExposeServer> ExposeServer::Start(cloud::CloudPeer& peer,
                                                  const ExposeOptions& options,
                                                  std::string* error) {
  const bool tls = !options.cert_pem.empty() || !options.key_pem.empty();
  if (!tls && !IsLoopbackAddress(options.listen_address)) {
    *error = "plaintext is served on loopback only; " + options.listen_address +
             " needs a certificate and key";
    return nullptr;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls) {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  std::unique_ptr<ExposeServer> server(new ExposeServer());
  server->service_ = std::make_unique<Service>(peer, options);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen_address, credentials, &server->port_);
  builder.RegisterCallbackGenericService(server->service_.get());
  // Messages larger than gRPC's default 4 MiB pass, as through the tunnel,
  // which cuts them; what a client may make the tool hold stays bounded.
  builder.SetMaxReceiveMessageSize(static_cast<int>(
      std::min<std::size_t>(options.max_request_bytes, std::numeric_limits<int>::max())));
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(options.max_idle.count()));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(options.handshake_timeout.count()));
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr || server->port_ == 0) {
    *error = "cannot serve on " + options.listen_address +
             (tls ? " with the given certificate and key" : "");
    return nullptr;
  }
  return server;
}

ExposeServer::~ExposeServer() { Shutdown(); }

void ExposeServer::Shutdown() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

std::string TunnelMethod(std::string_view method) {
  constexpr std::string_view kAlpha =
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
  if (method == kAlpha) return "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  return std::string(method);
}

cloud::Metadata ForwardedRequestHeaders(const ClientMetadata& client_metadata) {
  return grpctunnel::ForwardedMetadata(grpctunnel::FromGrpc(client_metadata), {kRobotKey, kHopKey});
}

grpctunnel::MetadataEntries ReturnedMetadata(const cloud::Metadata& robot) {
  return grpctunnel::SendableEntries(robot);
}

}  // namespace robotagent::robotcloud
