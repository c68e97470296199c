#include "grpc-tunnel/cloud/tunnel.h"

#include <utility>

#include <grpcpp/server_context.h>

#include "grpc-tunnel/cloud/call_state.h"
#include "grpc-tunnel/cloud/tunnel_reactor.h"

namespace robotagent::cloud {

namespace {

using ::grpctunnel::v1::ClientToServer;
using ::grpctunnel::v1::ServerToClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStrayFrameLimit = 1024;

Metadata CopyClientMetadata(const grpc::CallbackServerContext& context) {
  Metadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

}  // namespace

// ---- Reactor ----

TunnelReactor::TunnelReactor(std::shared_ptr<Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

TunnelReactor* TunnelReactor::Open(grpc::CallbackServerContext* context, uint64_t tunnel_id,
                                   std::size_t inbound_frame_limit, bool end_when_robot_closes,
                                   std::shared_ptr<Tunnel>* tunnel) {
  std::shared_ptr<Tunnel> made(new Tunnel(tunnel_id, CopyClientMetadata(*context), context->peer(),
                                          inbound_frame_limit, end_when_robot_closes));
  auto* reactor = new TunnelReactor(made);
  {
    std::lock_guard lock(made->mu_);
    made->reactor_ = reactor;
    // Headers go out at once, so a robot that waits for them before it
    // serves sees the tunnel open even before the first frame.
    reactor->StartSendInitialMetadata();
    reactor->ReadNext();
  }
  *tunnel = std::move(made);
  return reactor;
}

void TunnelReactor::ReadNext() {
  read_frame_.Clear();
  StartRead(&read_frame_);
}

void TunnelReactor::Write(const ClientToServer* frame, bool more_follows) {
  grpc::WriteOptions options;
  if (more_follows) options.set_buffer_hint();
  StartWrite(frame, options);
}

void TunnelReactor::FinishWith(const grpc::Status& status) { Finish(status); }

void TunnelReactor::OnReadDone(bool ok) { tunnel_->OnReadDone(ok, &read_frame_); }

void TunnelReactor::OnWriteDone(bool ok) { tunnel_->OnWriteDone(ok); }

void TunnelReactor::OnCancel() { tunnel_->OnCancel(); }

void TunnelReactor::OnDone() {
  tunnel_->OnDone();
  delete this;
}

// ---- Tunnel: gRPC side ----

Tunnel::Tunnel(uint64_t id, Metadata opening_metadata, std::string peer,
               std::size_t inbound_frame_limit, bool end_when_robot_closes)
    : id_(id),
      opening_metadata_(std::move(opening_metadata)),
      peer_(std::move(peer)),
      inbound_frame_limit_(inbound_frame_limit == 0 ? 1 : inbound_frame_limit),
      end_when_robot_closes_(end_when_robot_closes) {}

Tunnel::~Tunnel() { StopDemux(); }

void Tunnel::OnReadDone(bool ok, ServerToClient* frame) {
  if (ok && route_inline_.load(std::memory_order_acquire)) {
    // At call level each frame goes straight to its call from gRPC's
    // thread, without a hop through the demultiplexer thread.
    Route(std::move(*frame));
    std::lock_guard lock(mu_);
    ResumeReadLocked();
    return;
  }
  std::lock_guard lock(mu_);
  if (!ok) {
    robot_closed_ = true;
    if (end_when_robot_closes_ && !end_status_) {
      end_status_ = grpc::Status::OK;
      MaybeFinishLocked();
    }
    cv_.notify_all();
    inbound_cv_.notify_all();
    return;
  }
  inbound_.push_back(std::move(*frame));
  if (inbound_.size() < inbound_frame_limit_) {
    ResumeReadLocked();
  } else {
    read_paused_ = true;
  }
  // Only Recv waits for frames: waking the senders too would cost every
  // call a round of needless wake-ups.
  inbound_cv_.notify_all();
}

void Tunnel::ResumeReadLocked() {
  read_paused_ = false;
  if (reactor_ != nullptr && !finish_started_) {
    reactor_->ReadNext();
  } else {
    read_paused_ = true;
  }
}

void Tunnel::OnWriteDone(bool ok) {
  std::lock_guard lock(mu_);
  write_in_flight_ = false;
  if (!outbound_.empty()) {
    const uint64_t seq = outbound_.front().seq;
    outbound_.pop_front();
    last_settled_seq_ = seq;
    if (ok) {
      last_written_seq_ = seq;
    }
  }
  if (!ok) {
    // A failed write means the call is broken; nothing queued will go out.
    writes_failed_ = true;
    outbound_.clear();
    last_settled_seq_ = next_write_seq_ - 1;
  }
  StartNextWriteLocked();
  MaybeFinishLocked();
  cv_.notify_all();
}

void Tunnel::OnCancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Every call must still be finished; the status no longer reaches anyone.
  if (!end_status_) {
    end_status_ = grpc::Status(grpc::StatusCode::CANCELLED, "tunnel cancelled");
  }
  MaybeFinishLocked();
  cv_.notify_all();
}

void Tunnel::OnDone() {
  std::lock_guard lock(mu_);
  reactor_ = nullptr;
  done_ = true;
  robot_closed_ = true;
  outbound_.clear();
  last_settled_seq_ = next_write_seq_ - 1;
  cv_.notify_all();
  inbound_cv_.notify_all();
}

void Tunnel::StartNextWriteLocked() {
  if (write_in_flight_ || outbound_.empty() || writes_failed_ || reactor_ == nullptr ||
      finish_started_) {
    return;
  }
  write_in_flight_ = true;
  // The frame lives in outbound_ (a deque keeps element addresses on
  // push_back) until OnWriteDone pops it.
  // With more frames queued, gRPC may hold this one and send them together.
  reactor_->Write(&outbound_.front().frame, outbound_.size() > 1);
}

void Tunnel::MaybeFinishLocked() {
  if (!end_status_ || finish_started_ || reactor_ == nullptr) {
    return;
  }
  if (write_in_flight_ || (!outbound_.empty() && !writes_failed_)) {
    return;  // OnWriteDone comes back here once the queue is drained
  }
  finish_started_ = true;
  reactor_->FinishWith(*end_status_);
}

// ---- Tunnel: raw frames ----

bool Tunnel::Send(const ClientToServer& frame, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (end_status_ || done_ || writes_failed_) {
    return false;
  }
  const uint64_t seq = next_write_seq_++;
  outbound_.push_back(PendingWrite{frame, seq});
  StartNextWriteLocked();
  cv_.wait_for(lock, timeout, [&] { return last_settled_seq_ >= seq; });
  return last_written_seq_ >= seq;
}

bool Tunnel::Post(const ClientToServer& frame) {
  std::lock_guard lock(mu_);
  if (end_status_ || done_ || writes_failed_) {
    return false;
  }
  outbound_.push_back(PendingWrite{frame, next_write_seq_++});
  StartNextWriteLocked();
  return true;
}

std::optional<ServerToClient> Tunnel::Recv(std::chrono::milliseconds timeout,
                                           RecvOutcome* outcome) {
  return RecvUntil(Clock::now() + timeout, outcome);
}

std::optional<ServerToClient> Tunnel::RecvUntil(std::optional<Clock::time_point> deadline,
                                                RecvOutcome* outcome) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !inbound_.empty() || robot_closed_; };
  if (deadline) {
    inbound_cv_.wait_until(lock, *deadline, ready);
  } else {
    inbound_cv_.wait(lock, ready);
  }
  RecvOutcome result = RecvOutcome::kTimeout;
  std::optional<ServerToClient> frame;
  if (!inbound_.empty()) {
    frame = std::move(inbound_.front());
    inbound_.pop_front();
    result = RecvOutcome::kFrame;
    if (read_paused_) {
      ResumeReadLocked();
    }
  } else if (robot_closed_) {
    result = RecvOutcome::kEnded;
  }
  if (outcome != nullptr) {
    *outcome = result;
  }
  return frame;
}

bool Tunnel::End(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (end_status_ || done_) {
    return false;
  }
  end_status_ = status;
  MaybeFinishLocked();
  cv_.notify_all();
  return true;
}

bool Tunnel::WaitRobotClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return robot_closed_; });
}

bool Tunnel::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

bool Tunnel::robot_closed() const {
  std::lock_guard lock(mu_);
  return robot_closed_;
}

bool Tunnel::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Tunnel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// ---- Tunnel: calls ----

std::shared_ptr<TunnelCall> Tunnel::StartCall(const std::string& method, const Metadata& metadata,
                                              std::optional<int64_t> stream_id) {
  {
    std::lock_guard demux_lock(demux_mu_);
    if (robot_closed()) {
      return nullptr;
    }
    if (!demux_thread_.joinable()) {
      demux_thread_ = std::thread([this] { DemuxLoop(); });
      // Frames queued before now belong to no call; the thread drains them
      // and waits for the robot's end, while new frames are routed inline.
      route_inline_.store(true, std::memory_order_release);
    }
  }
  std::shared_ptr<TunnelCall::State> state;
  {
    std::lock_guard lock(calls_mu_);
    if (demux_ended_) {
      return nullptr;
    }
    int64_t id;
    if (stream_id) {
      id = *stream_id;
      if (calls_.count(id) != 0) {
        return nullptr;
      }
    } else {
      while (calls_.count(next_stream_id_) != 0) {
        ++next_stream_id_;
      }
      id = next_stream_id_++;
    }
    state = std::make_shared<TunnelCall::State>(id, method);
    // Registered before new_stream goes out, so no answer can miss it.
    calls_.emplace(id, state);
  }
  ClientToServer frame;
  frame.set_stream_id(state->stream_id);
  frame.mutable_new_stream()->set_method_name(method);
  *frame.mutable_new_stream()->mutable_request_headers() = MetadataToProto(metadata);
  if (!Send(frame)) {
    std::lock_guard lock(calls_mu_);
    auto it = calls_.find(state->stream_id);
    if (it != calls_.end() && it->second == state) {
      calls_.erase(it);
    }
    return nullptr;
  }
  // Tunnels are always owned by a shared_ptr (made in TunnelReactor::Open).
  return std::make_shared<TunnelCall>(shared_from_this(), std::move(state));
}

UnaryResult Tunnel::UnaryCall(const std::string& method, const std::string& request,
                              const Metadata& metadata, std::chrono::milliseconds timeout) {
  UnaryResult result;
  const auto deadline = Clock::now() + timeout;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  auto call = StartCall(method, metadata);
  if (call == nullptr) {
    result.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the tunnel cannot open a call");
    return result;
  }
  if (!call->SendMessage(request) || !call->HalfClose()) {
    result.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "could not send the request");
    return result;
  }
  auto end = call->WaitClose(remaining());
  if (!end) {
    call->Cancel();
    result.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                 "the robot did not close the call in time");
    return result;
  }
  result.headers = call->WaitHeaders(std::chrono::milliseconds(0)).value_or(Metadata{});
  result.trailers = end->trailers;
  result.status = end->status;
  std::vector<std::string> messages;
  while (auto message = call->ReadMessage(std::chrono::milliseconds(0))) {
    messages.push_back(std::move(*message));
  }
  if (!result.status.ok()) {
    return result;
  }
  const auto violations = call->Violations();
  if (!violations.empty()) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL,
                                 "the robot broke the frame rules: " + violations.front());
  } else if (messages.size() != 1) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL,
                                 "a unary call closed with " + std::to_string(messages.size()) +
                                     " response messages instead of one");
  } else {
    result.response = std::move(messages.front());
  }
  return result;
}

std::vector<ServerToClient> Tunnel::TakeStrayFrames() {
  std::lock_guard lock(calls_mu_);
  std::vector<ServerToClient> frames(std::make_move_iterator(stray_.begin()),
                                     std::make_move_iterator(stray_.end()));
  stray_.clear();
  return frames;
}

void Tunnel::DemuxLoop() {
  for (;;) {
    RecvOutcome outcome;
    auto frame = RecvUntil(std::nullopt, &outcome);
    if (!frame) {
      break;  // the robot's side ended: no call can get another frame
    }
    Route(std::move(*frame));
  }
  EndAllCalls();
}

void Tunnel::Route(ServerToClient frame) {
  std::lock_guard lock(calls_mu_);
  auto it = calls_.find(frame.stream_id());
  if (it == calls_.end()) {
    if (stray_.size() == kStrayFrameLimit) {
      stray_.pop_front();
    }
    stray_.push_back(std::move(frame));
    return;
  }
  // Delivered under calls_mu_, so when a test sees the close the stream ID
  // is already free for a new call.
  if (it->second->Deliver(frame)) {
    calls_.erase(it);
  }
}

void Tunnel::EndAllCalls() {
  std::lock_guard lock(calls_mu_);
  demux_ended_ = true;
  for (auto& [id, state] : calls_) {
    state->EndWithoutClose();
  }
  calls_.clear();
}

void Tunnel::StopDemux() {
  std::lock_guard demux_lock(demux_mu_);
  if (demux_thread_.joinable()) {
    demux_thread_.join();
  }
}

}  // namespace robotagent::cloud
