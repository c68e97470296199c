/*
 * Runs the cloud end of one robot's tunnel as a state machine fed by gRPC's events. A
 * TunnelReactor owns the call's gRPC objects and turns completions into the Tunnel's On...
 * methods, while the Tunnel asks for reads, writes, the finish and alarms through its transport_
 * pointer. Outgoing frames pass through one queue, written one at a time; incoming frames go to
 * Recv's queue or, after the first call is opened, to the call with their stream ID. State is
 * shared under the Tunnel's mu_, and callbacks are gathered under that lock but run after it is
 * released, since they may call back into the tunnel. The reactor deletes itself after its last
 * event, having told the Tunnel first, so handles can outlive the gRPC call.
 */
#include "grpc-tunnel/cloud/tunnel.h"

#include <utility>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>

#include "grpc-tunnel/cloud/call_state.h"
#include "grpc-tunnel/cloud/tunnel_reactor.h"
#include "grpc-tunnel/cloud/tunnel_transport.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {

namespace {

using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using Clock = std::chrono::steady_clock;
using base::MutexLock;
namespace wire = grpctunnel::wire;

void RunCallbacks(std::vector<std::pair<std::function<void(bool)>, bool>>& callbacks) {
  for (auto& [sent, ok] : callbacks) sent(ok);
}

}  // namespace

// ---- Reactor ----

TunnelReactor::TunnelReactor(TunnelListener* listener) : listener_(listener), stream_(&context_) {}

// Starts one gRPC operation through the I/O queue's gate. The operation is counted before it
// starts, because its event may arrive on another thread before `start` returns, and DoneWith must
// already see it as outstanding.
template <typename Start>
void TunnelReactor::Begin(Start&& start) {
  const bool started = listener_->io.gate->Pass([&] {
    Started();
    start();
  });
  // The gate refused, so no event will come for this operation. If it was the Finish, waiting for
  // kFinished would keep the reactor for ever; with the flag set here, the call's end and a zero
  // count are enough.
  if (!started) {
    base::MutexLock lock(mu_);
    finish_done_ = true;
  }
}

// Puts one reactor in wait for one robot's call. OnEvent calls this again on each arrival, so a
// further robot can be taken while earlier tunnels run. Nobody else keeps the pointer: the reactor
// deletes itself through its events.
void TunnelReactor::Listen(TunnelListener* listener) {
  auto* reactor = new TunnelReactor(listener);
  // Asked before the call starts: gRPC reports the end of a call (and
  // whether it was cancelled) only then.
  reactor->context_.AsyncNotifyWhenDone(&reactor->done_);
  // Tells whether the request was really made. Either gate may refuse, and then no kArrived event
  // exists that could free the reactor.
  bool asked = false;
  const auto request = [&] {
    asked = true;
    listener->service->RequestOpenReverseTunnel(&reactor->context_, &reactor->stream_,
                                                listener->io.queue, listener->queue,
                                                &reactor->arrived_);
  };
  // Both queues must still take operations.
  if (listener->io.gate == listener->gate) {
    listener->gate->Pass(request);
  } else {
    listener->io.gate->Pass([&] { listener->gate->Pass(request); });
  }
  if (!asked) delete reactor;  // the peer is stopping; no call will come
}

void TunnelReactor::Open() {
  // The port verified the robot's certificate against the robots' CA
  // before the call could start; its subject's common name names the robot.
  std::string identity;
  if (listener_->robot_certificates) {
    if (auto auth = context_.auth_context(); auth != nullptr) {
      auto names = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
      if (!names.empty()) identity.assign(names.front().data(), names.front().size());
    }
  }
  // Built with `new` because the constructor is private: this class is a friend, std::make_shared
  // is not.
  tunnel_.reset(new Tunnel(listener_->next_tunnel_id(),
                           grpctunnel::FromGrpc(context_.client_metadata()), context_.peer(),
                           std::move(identity), listener_->settings));
  {
    // The lock is held over the first operations, so an event of theirs that arrives early waits
    // in the Tunnel until transport_ is set and the read is started.
    base::MutexLock lock(tunnel_->mu_);
    tunnel_->transport_ = this;
    // Headers go out at once, so a robot that waits for them before it
    // serves sees the tunnel open even before the first frame.
    Begin([&] { stream_.SendInitialMetadata(&metadata_sent_); });
    ReadNext();
  }
  // Announced last and without the lock, so the receiver can use the tunnel's methods straight
  // away.
  listener_->arrived(tunnel_);
}

void TunnelReactor::ReadNext() {
  // One buffer serves each read in turn. The Tunnel must have moved out or finished with the last
  // frame before it asks for the next.
  read_frame_.Clear();
  Begin([&] { stream_.Read(&read_frame_, &read_); });
}

void TunnelReactor::Write(const ClientToServer* frame, bool more_follows) {
  grpc::WriteOptions options;
  if (more_follows) options.set_buffer_hint();
  Begin([&] { stream_.Write(*frame, options, &written_); });
}

void TunnelReactor::FinishWith(const grpc::Status& status) {
  Begin([&] { stream_.Finish(status, &finished_); });
}

// Turns a steady-clock deadline into a system-clock time for the alarm by carrying over the time
// left: a deadline 10 s ahead becomes the system time now plus 10 s. If the system clock is set
// meanwhile and the alarm fires early, Tunnel::OnWake finds nothing due and asks again.
void TunnelReactor::WakeAt(std::chrono::steady_clock::time_point deadline) {
  const auto when = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        deadline - std::chrono::steady_clock::now());
  listener_->io.gate->Pass([&] {
    base::MutexLock lock(mu_);
    // One alarm at a time, and none after the call's end: kDone has then already cancelled the
    // alarm there was, and a new one would hold the reactor back until it fired.
    if (call_done_ || alarm_ != nullptr) return;
    ++outstanding_;
    alarm_ = std::make_unique<grpc::Alarm>();
    alarm_->Set(listener_->io.queue, when, &woken_);
  });
}

void TunnelReactor::Started() {
  base::MutexLock lock(mu_);
  ++outstanding_;
}

// Settles one event and tells whether it was the last. kDone does not lower the count, as it never
// went through Begin. With a read and the Finish outstanding (2), kRead leaves 1, kFinished leaves
// 0 and sets finish_done_, and kDone then returns true; another order of the three gives true on
// whichever comes last.
bool TunnelReactor::DoneWith(Event event) {
  base::MutexLock lock(mu_);
  if (event == Event::kDone) {
    call_done_ = true;
  } else {
    --outstanding_;
    if (event == Event::kFinished) finish_done_ = true;
  }
  // Nothing can start once Finish is done: the Tunnel starts no read, write
  // or Finish after its Finish.
  return call_done_ && finish_done_ && outstanding_ == 0;
}

void TunnelReactor::OnEvent(Event event, bool ok) {
  switch (event) {
    case Event::kArrived:
      if (!ok) {  // the server is shutting down; the call never started
        delete this;
        return;
      }
      // Done before Open, while this reactor certainly still exists, and so that the next robot
      // need not wait for this tunnel to be set up.
      Listen(listener_);  // for the next robot
      Open();
      {
        base::MutexLock lock(mu_);
        // Until this is set, kDone is put off and call_done_ stays false, so DoneWith cannot
        // return true and no other event can delete the reactor while Open still uses it.
        opened_ = true;
        if (!done_before_open_) return;
      }
      OnEvent(Event::kDone, true);
      return;
    case Event::kRead:
      tunnel_->OnReadDone(ok, &read_frame_);
      break;
    case Event::kWritten:
      tunnel_->OnWriteDone(ok);
      break;
    case Event::kDone: {
      {
        // Nothing waits for an alarm once the call is over.
        base::MutexLock lock(mu_);
        if (!opened_) {
          done_before_open_ = true;  // Open's thread takes it from here
          return;
        }
        call_done_ = true;
        if (alarm_ != nullptr) alarm_->Cancel();
      }
      if (context_.IsCancelled()) tunnel_->OnCancel();
      break;
    }
    case Event::kWoken: {
      std::unique_ptr<grpc::Alarm> fired;
      {
        base::MutexLock lock(mu_);
        // Moved out before OnWake runs, because OnWake may ask for the next alarm and WakeAt
        // refuses while alarm_ is set.
        fired = std::move(alarm_);
      }
      // `ok` is false for an alarm that was cancelled; the event still counts as one outstanding
      // operation settled.
      if (ok) tunnel_->OnWake();
      break;
    }
    case Event::kMetadataSent:
    case Event::kFinished:
      break;
  }
  // Counted after the Tunnel reacted, so an operation it started meanwhile
  // keeps the reactor.
  if (DoneWith(event)) {
    // The Tunnel drops its transport_ pointer in OnDone, so this must come before the delete.
    tunnel_->OnDone();
    delete this;
  }
}

// ---- Tunnel: gRPC side ----

Tunnel::Tunnel(uint64_t id, Metadata opening_metadata, std::string peer, std::string robot_identity,
               const TunnelSettings& settings)
    : id_(id),
      opening_metadata_(std::move(opening_metadata)),
      peer_(std::move(peer)),
      robot_identity_(std::move(robot_identity)),
      inbound_frame_limit_(settings.inbound_frame_limit == 0 ? 1 : settings.inbound_frame_limit),
      call_buffer_limit_(settings.call_buffer_limit),
      end_when_robot_closes_(settings.end_when_robot_closes),
      send_limit_(settings.tunnel_send_limit),
      cancel_grace_(settings.cancel_grace),
      held_(std::make_shared<HeldBytes>(settings.tunnel_buffer_limit)) {}

Tunnel::~Tunnel() = default;

// Handles a finished read. A failed one means the robot's side is over: the calls are taken out
// under the lock and ended after it. A good one goes to Recv's queue, to the strays or to its
// call, and the next read is started once the frame has been dealt with.
void Tunnel::OnReadDone(bool ok, ServerToClient* frame) {
  if (!ok) {
    std::vector<std::shared_ptr<TunnelCall::State>> calls;
    std::vector<std::function<void()>> closed_callbacks;
    SentCallbacks dropped;
    {
      base::MutexLock lock(mu_);
      robot_closed_ = true;
      // Swapped out under the lock that sets robot_closed_, so OnDone, which does the same later,
      // finds an empty list and no callback runs twice.
      closed_callbacks.swap(robot_closed_callbacks_);
      read_paused_ = true;
      // A status already given by End stands. Otherwise the tunnel ends with OK, after the write
      // in flight is done.
      if (end_when_robot_closes_ && !end_status_) {
        end_status_ = grpc::Status::OK;
        MaybeFinishLocked();
      }
      // No call can get another frame, and what is still to go to the robot
      // for them has no use.
      calls = TakeCallsLocked();
      for (const auto& call : calls) DropCallWritesLocked(call->stream_id, &dropped);
      state_cv_.NotifyAll();
      inbound_cv_.NotifyAll();
    }
    RunCallbacks(dropped);
    EndCalls(calls);
    for (auto& callback : closed_callbacks) callback();
    return;
  }

  std::shared_ptr<TunnelCall::State> call;
  SentCallbacks dropped;
  {
    base::MutexLock lock(mu_);
    if (!route_calls_) {
      // Measured before the move, while the frame still has its contents. Recv gives back the same
      // number of bytes when it takes the frame.
      held_->Take(frame->ByteSizeLong());
      inbound_.push_back(std::move(*frame));
      if (InboundHasRoomLocked()) {
        ResumeReadLocked();
      } else {
        read_paused_ = true;
      }
      inbound_cv_.NotifyAll();
      return;
    }
    auto it = calls_.find(frame->stream_id());
    if (it == calls_.end()) {
      AddStrayLocked(std::move(*frame));
      ResumeReadLocked();
      return;
    }
    call = it->second;
    // Forgotten before the close is delivered, so whoever sees the close
    // finds the stream ID free again; what was still to go to the robot for
    // it has no reader any more.
    if (frame->has_close_stream()) {
      ForgetCallLocked(it);
      DropCallWritesLocked(call->stream_id, &dropped);
    }
  }
  RunCallbacks(dropped);

  // The call's events run here, on gRPC's thread, before the next read: in
  // order, one at a time, with no lock of the tunnel held.
  CallEvents events = call->Deliver(*frame);
  if (events.over_limit) {
    {
      base::MutexLock lock(mu_);
      auto it = calls_.find(call->stream_id);
      if (it != calls_.end() && it->second == call) ForgetCallLocked(it);
      if (AcceptsFramesLocked()) CancelLocked(call->stream_id, &dropped);
    }
    RunCallbacks(dropped);
  }
  events.Dispatch();

  base::MutexLock lock(mu_);
  // Comes last because ReadNext clears the buffer `frame` points to. As one read serves the whole
  // tunnel, an observer that is slow in Dispatch delays the frames of the other calls too.
  ResumeReadLocked();
}

bool Tunnel::InboundHasRoomLocked() const {
  // Checked after a frame is queued: with a limit of 2, the second frame makes the size 2 and
  // pauses reading, and Recv taking one brings it to 1 and resumes. The constructor turns a limit
  // of 0 into 1, since no size is below 0 and a paused read would never resume.
  return inbound_.size() < inbound_frame_limit_ && !held_->over();
}

// Call this only when no read is outstanding, as gRPC allows one at a time: OnReadDone calls it
// when its read has finished, Recv and Open when read_paused_ is set. Once the finish has started
// or the robot's side is over it just records the pause.
void Tunnel::ResumeReadLocked() {
  if (transport_ != nullptr && !finish_started_ && !robot_closed_) {
    read_paused_ = false;
    transport_->ReadNext();
  } else {
    read_paused_ = true;
  }
}

void Tunnel::OnWriteDone(bool ok) {
  SentCallbacks callbacks;
  {
    base::MutexLock lock(mu_);
    write_in_flight_ = false;
    if (!outbound_.empty()) {
      PendingWrite& written = outbound_.front();
      // Settled covers success and failure and wakes Send; last_written_seq_ moves on success
      // alone and gives Send its result.
      last_settled_seq_ = written.seq;
      if (ok) last_written_seq_ = written.seq;
      outbound_bytes_ -= written.bytes;
      // The finished frame's bytes are already taken off here. With a bound of 100 and frames of
      // 50 and 120 queued, the first leaves 120 behind, so its `sent` is parked; writing the
      // second leaves 0 and ReleaseParkedLocked lets it go.
      if (written.sent && ok && outbound_bytes_ > send_limit_) {
        // Written, but the tunnel holds more than its bound: the sender
        // hears of it once there is room (back-pressure).
        parked_.push_back(Parked{written.frame.stream_id(), std::move(written.sent)});
      } else if (written.sent) {
        callbacks.emplace_back(std::move(written.sent), ok);
      }
      outbound_.pop_front();
    }
    if (!ok) {
      // A failed write means the call is broken; nothing queued will go out.
      writes_failed_ = true;
      DropWritesLocked(&callbacks);
    }
    ReleaseParkedLocked(&callbacks);
    StartNextWriteLocked();
    MaybeFinishLocked();
    state_cv_.NotifyAll();
  }
  RunCallbacks(callbacks);
}

// Leaves the calls and robot_closed_ alone: the failed read or OnDone deals with them. A status
// set earlier by End is kept.
void Tunnel::OnCancel() {
  base::MutexLock lock(mu_);
  cancelled_ = true;
  // Every call must still be finished; the status no longer reaches anyone.
  if (!end_status_) {
    end_status_ = grpc::Status(grpc::StatusCode::CANCELLED, "tunnel cancelled");
  }
  MaybeFinishLocked();
  state_cv_.NotifyAll();
}

void Tunnel::OnDone() {
  SentCallbacks callbacks;
  std::vector<std::shared_ptr<TunnelCall::State>> calls;
  std::vector<std::function<void()>> closed_callbacks;
  {
    base::MutexLock lock(mu_);
    // The reactor is deleted right after this returns. Methods called later through a handle see
    // null and start nothing.
    transport_ = nullptr;
    cancelling_.clear();
    done_ = true;
    robot_closed_ = true;
    closed_callbacks.swap(robot_closed_callbacks_);
    DropWritesLocked(&callbacks);
    // Empty when a failed read has taken the calls already; calls_ended_ keeps new ones out, so no
    // call is ended twice.
    calls = TakeCallsLocked();
    state_cv_.NotifyAll();
    inbound_cv_.NotifyAll();
  }
  RunCallbacks(callbacks);
  EndCalls(calls);
  for (auto& callback : closed_callbacks) callback();
}

void Tunnel::OnWake() {
  std::vector<std::shared_ptr<TunnelCall::State>> expired;
  {
    base::MutexLock lock(mu_);
    wake_asked_ = false;
    const auto now = Clock::now();
    // The grace is the same for each cancel, so the queue is sorted by deadline and the loop can
    // stop at the first that is not due. With a grace of 10 s and cancels at 0 s and 4 s, the wake
    // at 10 s expires the first and the next alarm is asked for at 14 s.
    while (!cancelling_.empty() && cancelling_.front().deadline <= now) {
      // The queue holds weak pointers, so a call that was closed in time is not kept alive until
      // its deadline; it is simply skipped here.
      if (auto call = cancelling_.front().call.lock()) {
        auto it = calls_.find(call->stream_id);
        if (it != calls_.end() && it->second == call) {
          // Forgotten: a close or any other frame for it that comes later
          // is a stray.
          ForgetCallLocked(it);
          expired.push_back(std::move(call));
        }
      }
      cancelling_.pop_front();
    }
    if (!cancelling_.empty() && transport_ != nullptr) {
      wake_asked_ = true;
      transport_->WakeAt(cancelling_.front().deadline);
    }
  }
  const grpc::Status lost(grpc::StatusCode::CANCELLED,
                          "cancelled, and the robot did not close the call within " +
                              std::to_string(cancel_grace_.count()) + " ms");
  for (const auto& call : expired) call->End(lost).Dispatch();
}

void Tunnel::DropWritesLocked(SentCallbacks* callbacks) {
  for (auto& pending : outbound_) {
    if (pending.sent) callbacks->emplace_back(std::move(pending.sent), false);
  }
  for (auto& parked : parked_) callbacks->emplace_back(std::move(parked.sent), false);
  parked_.clear();
  outbound_.clear();
  outbound_bytes_ = 0;
  write_in_flight_ = false;
  // Counts the dropped frames as settled so that waiting Sends return. If 4 was the last written
  // and 5 to 7 were queued, next_write_seq_ is 8 and this becomes 7: a Send waiting for 6 wakes,
  // finds last_written_seq_ at 4 and returns false.
  last_settled_seq_ = next_write_seq_ - 1;
}

void Tunnel::DropCallWritesLocked(int64_t stream_id, SentCallbacks* callbacks) {
  auto it = outbound_.begin();
  // OnWriteDone also takes the front to be the frame it hears about, so erasing it would settle
  // the wrong one.
  if (write_in_flight_ && it != outbound_.end()) ++it;  // gRPC has that one
  while (it != outbound_.end()) {
    if (it->droppable && it->frame.stream_id() == stream_id) {
      if (it->sent) callbacks->emplace_back(std::move(it->sent), false);
      outbound_bytes_ -= it->bytes;
      it = outbound_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto parked = parked_.begin(); parked != parked_.end();) {
    if (parked->stream_id == stream_id) {
      callbacks->emplace_back(std::move(parked->sent), false);
      parked = parked_.erase(parked);
    } else {
      ++parked;
    }
  }
  // Dropping frames may bring the queue back under its bound and free other calls' parked
  // callbacks. It follows the loop above, or this stream's own would be reported as true.
  ReleaseParkedLocked(callbacks);
  // The frames left keep their order; Send's waits count settled writes by
  // sequence, and only frames no Send waits for are ever dropped.
}

void Tunnel::ReleaseParkedLocked(SentCallbacks* callbacks) {
  // Exactly at the bound counts as room, as in OnWriteDone and PostCallFrames.
  if (outbound_bytes_ > send_limit_) return;
  for (auto& parked : parked_) callbacks->emplace_back(std::move(parked.sent), true);
  parked_.clear();
}

void Tunnel::CancelLocked(int64_t stream_id, SentCallbacks* callbacks) {
  DropCallWritesLocked(stream_id, callbacks);
  // Queued as not droppable, so a close or a second drop for this stream cannot take the cancel
  // out again.
  QueueLocked(wire::CancelFrame(stream_id), nullptr, false);
  StartNextWriteLocked();
}

std::vector<std::shared_ptr<TunnelCall::State>> Tunnel::TakeCallsLocked() {
  calls_ended_ = true;
  std::vector<std::shared_ptr<TunnelCall::State>> calls;
  calls.reserve(calls_.size());
  for (auto& [id, state] : calls_) calls.push_back(std::move(state));
  // Entries left in cancelling_ do no harm: OnWake passes over calls that are no longer in calls_.
  calls_.clear();
  cancelled_calls_.clear();
  return calls;
}

void Tunnel::EndCalls(const std::vector<std::shared_ptr<TunnelCall::State>>& calls) {
  const grpc::Status lost(grpc::StatusCode::UNAVAILABLE,
                          "the tunnel ended before the call was closed");
  // Must run without mu_, since Dispatch hands the end to the call's observer, which may use the
  // tunnel.
  for (const auto& call : calls) call->End(lost).Dispatch();
}

// Refusing frames as soon as an end status is set means the queue can only shrink from then on, so
// the finish waiting for it does come.
bool Tunnel::AcceptsFramesLocked() const { return !end_status_ && !done_ && !writes_failed_; }

void Tunnel::QueueLocked(ClientToServer&& frame, std::function<void(bool)> sent, bool droppable) {
  // The size is stored with the frame, so exactly what is added here is taken off when it is
  // written or dropped.
  const std::size_t bytes = frame.ByteSizeLong();
  outbound_bytes_ += bytes;
  outbound_.push_back(
      PendingWrite{std::move(frame), next_write_seq_++, bytes, droppable, std::move(sent)});
}

// Does nothing while a write is in flight; OnWriteDone calls it again, which moves the queue
// along. Three frames queued together go out with more_follows true, true and false, as the queue
// holds 3, 2 and then 1.
void Tunnel::StartNextWriteLocked() {
  if (write_in_flight_ || outbound_.empty() || writes_failed_ || transport_ == nullptr ||
      finish_started_) {
    return;
  }
  write_in_flight_ = true;
  // The frame lives in outbound_ (a list keeps element addresses on
  // push_back) until OnWriteDone pops it. With more frames queued, gRPC may
  // hold this one and send them together.
  transport_->Write(&outbound_.front().frame, outbound_.size() > 1);
}

// Starts the finish at most once, when a status is set and the writes are through. Code that sets
// the status or settles a write must call this, as nothing else checks again.
void Tunnel::MaybeFinishLocked() {
  if (!end_status_ || finish_started_ || transport_ == nullptr) return;
  if (write_in_flight_ || (!outbound_.empty() && !writes_failed_)) {
    return;  // OnWriteDone comes back here once the queue is drained
  }
  finish_started_ = true;
  transport_->FinishWith(*end_status_);
}

void Tunnel::AddStrayLocked(ServerToClient&& frame) {
  const std::size_t bytes = frame.ByteSizeLong();
  // Such a frame would push out the whole list and still not fit. Past this check the newest frame
  // always survives the loop below: with two strays of 30,000 bytes, one of 10,000 makes 70,000,
  // over the 65,536 allowed, so the oldest goes and 40,000 stay.
  if (bytes > kStrayByteLimit) return;
  held_->Take(bytes);
  stray_bytes_ += bytes;
  stray_.push_back(std::move(frame));
  while (stray_.size() > kStrayFrameLimit || stray_bytes_ > kStrayByteLimit) {
    const std::size_t dropped = stray_.front().ByteSizeLong();
    held_->Give(dropped);
    stray_bytes_ -= dropped;
    stray_.pop_front();
  }
}

// ---- Tunnel: raw frames ----

bool Tunnel::Send(const ClientToServer& frame, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  if (!AcceptsFramesLocked()) return false;
  // The number QueueLocked is about to give this frame; it holds because the lock is kept in
  // between.
  const uint64_t seq = next_write_seq_;
  // A copy, because after a timeout the frame stays queued while the caller's may be gone.
  QueueLocked(ClientToServer(frame), nullptr, false);
  StartNextWriteLocked();
  while (last_settled_seq_ < seq) {
    // Looks at the count again after a timeout, in case the write was settled just as the time ran
    // out.
    if (!state_cv_.WaitUntil(mu_, deadline) && last_settled_seq_ < seq) break;
  }
  // Comparing with the highest written number is enough: frames go out in order and nothing is
  // written after a failure, so a later success proves this one.
  return last_written_seq_ >= seq;
}

bool Tunnel::Post(ClientToServer frame) {
  std::vector<ClientToServer> frames;
  frames.push_back(std::move(frame));
  return PostFrames(std::move(frames), nullptr);
}

bool Tunnel::PostFrames(std::vector<ClientToServer>&& frames, std::function<void(bool)> sent) {
  base::MutexLock lock(mu_);
  if (!AcceptsFramesLocked()) return false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    QueueLocked(std::move(frames[i]), i + 1 == frames.size() ? std::move(sent) : nullptr, false);
  }
  // Started after the whole batch is queued, so an idle tunnel's first write already sees the
  // others behind it and carries the buffer hint.
  StartNextWriteLocked();
  return true;
}

bool Tunnel::PostCallFrames(const TunnelCall::State& call, std::vector<ClientToServer>&& frames,
                            std::function<void(bool)> sent, bool bounded) {
  base::MutexLock lock(mu_);
  if (!AcceptsFramesLocked() || !LiveLocked(call)) return false;
  // Tests what is queued before this message, so one message may go past the bound: with a bound
  // of 100 and 90 queued, 50 more are taken (140), and the next is refused until the queue is back
  // at 100 or less. An unbounded caller skips the test.
  if (bounded && outbound_bytes_ > send_limit_) return false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    QueueLocked(std::move(frames[i]), i + 1 == frames.size() ? std::move(sent) : nullptr, true);
  }
  StartNextWriteLocked();
  return true;
}

bool Tunnel::CancelCall(const TunnelCall::State& call) {
  SentCallbacks dropped;
  {
    base::MutexLock lock(mu_);
    if (!AcceptsFramesLocked() || !LiveLocked(call)) return false;
    // Makes LiveLocked false, so a second cancel or a further message is refused. The call stays
    // in calls_, so the robot's close can still reach it.
    cancelled_calls_.insert(call.stream_id);
    CancelLocked(call.stream_id, &dropped);
    // The robot answers a cancel with a close; one that does not must not
    // keep the call for ever.
    cancelling_.push_back({Clock::now() + cancel_grace_, calls_.at(call.stream_id)});
    // A wake already asked for is for an earlier cancel and comes no later than this one's
    // deadline; OnWake then asks for the rest.
    if (!wake_asked_ && transport_ != nullptr) {
      wake_asked_ = true;
      transport_->WakeAt(cancelling_.front().deadline);
    }
  }
  RunCallbacks(dropped);
  return true;
}

void Tunnel::ForgetCallLocked(CallMap::iterator it) {
  // Goes first, since erasing from calls_ makes `it` invalid.
  cancelled_calls_.erase(it->first);
  calls_.erase(it);
}

bool Tunnel::LiveLocked(const TunnelCall::State& call) const {
  auto it = calls_.find(call.stream_id);
  // The state's address is compared as well as the ID, because an ID can be used again: after call
  // 7 closes and a new call takes 7, the old handle must not send into the new call.
  return it != calls_.end() && it->second.get() == &call &&
         cancelled_calls_.count(call.stream_id) == 0;
}

std::size_t Tunnel::unsent_bytes() const {
  base::MutexLock lock(mu_);
  return outbound_bytes_;
}

// Frames that are still queued are handed out even after the robot's side has ended; kEnded is
// reported once the queue is empty.
std::optional<ServerToClient> Tunnel::Recv(std::chrono::milliseconds timeout,
                                           RecvOutcome* outcome) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (inbound_.empty() && !robot_closed_) {
    if (!inbound_cv_.WaitUntil(mu_, deadline)) break;
  }
  RecvOutcome result = RecvOutcome::kTimeout;
  std::optional<ServerToClient> frame;
  if (!inbound_.empty()) {
    frame = std::move(inbound_.front());
    inbound_.pop_front();
    held_->Give(frame->ByteSizeLong());
    result = RecvOutcome::kFrame;
    // Taking a frame is what restarts a paused read, and only if both the frame count and the
    // bytes leave room.
    if (read_paused_ && InboundHasRoomLocked()) ResumeReadLocked();
  } else if (robot_closed_) {
    result = RecvOutcome::kEnded;
  }
  if (outcome != nullptr) *outcome = result;
  return frame;
}

bool Tunnel::End(const grpc::Status& status) {
  base::MutexLock lock(mu_);
  if (end_status_ || done_) return false;
  // From here no new frame is accepted. The finish goes out at once if nothing is queued,
  // otherwise from OnWriteDone.
  end_status_ = status;
  MaybeFinishLocked();
  state_cv_.NotifyAll();
  return true;
}

bool Tunnel::WaitRobotClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!robot_closed_) {
    if (!state_cv_.WaitUntil(mu_, deadline)) break;
  }
  return robot_closed_;
}

bool Tunnel::WaitDone(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!done_) {
    if (!state_cv_.WaitUntil(mu_, deadline)) break;
  }
  return done_;
}

bool Tunnel::robot_closed() const {
  base::MutexLock lock(mu_);
  return robot_closed_;
}

bool Tunnel::done() const {
  base::MutexLock lock(mu_);
  return done_;
}

void Tunnel::OnRobotClosed(std::function<void()> callback) {
  {
    base::MutexLock lock(mu_);
    // Checked and stored under one lock, so the callback is either in the list when the robot's
    // side ends or runs below; it cannot fall between the two.
    if (!robot_closed_) {
      robot_closed_callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool Tunnel::cancelled() const {
  base::MutexLock lock(mu_);
  return cancelled_;
}

// ---- Tunnel: calls ----

std::shared_ptr<TunnelCall> Tunnel::StartCall(const std::string& method, const Metadata& metadata,
                                              std::optional<int64_t> stream_id,
                                              std::shared_ptr<CallObserver> observer) {
  return Open(method, metadata, {.observer = std::move(observer), .stream_id = stream_id},
              std::nullopt, false);
}

std::shared_ptr<TunnelCall> Tunnel::StartCall(const std::string& method, const Metadata& metadata,
                                              CallOptions options) {
  return Open(method, metadata, std::move(options), std::nullopt, false);
}

std::size_t Tunnel::held_bytes() const { return held_->used(); }

std::shared_ptr<TunnelCall> Tunnel::Open(const std::string& method, const Metadata& metadata,
                                         CallOptions options, std::optional<std::string> request,
                                         bool half_close) {
  // The frames are built with stream ID 0 outside the lock; the ID is set
  // once it is chosen.
  std::vector<ClientToServer> frames;
  frames.push_back(wire::NewStreamFrame(0, method, &metadata));
  if (request) frames.push_back(wire::WholeRequestFrame(0, std::move(*request)));
  if (half_close) frames.push_back(wire::HalfCloseFrame(0));

  std::shared_ptr<TunnelCall::State> state;
  {
    base::MutexLock lock(mu_);
    if (robot_closed_ || calls_ended_ || !AcceptsFramesLocked()) return nullptr;
    if (!route_calls_) {
      // From now on the reader routes frames to calls. What waited for Recv
      // belongs to no call.
      route_calls_ = true;
      while (!inbound_.empty()) {
        // Given back first because AddStrayLocked counts the frame again if it keeps it.
        held_->Give(inbound_.front().ByteSizeLong());
        AddStrayLocked(std::move(inbound_.front()));
        inbound_.pop_front();
      }
      // A full Recv queue may have stopped the reading. That queue is no longer used, so without
      // this no read would be started and the new call would get no answer.
      if (read_paused_) ResumeReadLocked();
    }
    int64_t id;
    if (options.stream_id) {
      id = *options.stream_id;
      if (calls_.count(id) != 0) return nullptr;
    } else {
      while (calls_.count(next_stream_id_) != 0) ++next_stream_id_;
      // If calls with the given IDs 1 and 2 are live and the counter is at 1, this call gets 3 and
      // the counter moves to 4.
      id = next_stream_id_++;
    }
    state = std::make_shared<TunnelCall::State>(
        id, method, std::move(options.observer),
        options.buffer_limit != 0 ? options.buffer_limit : call_buffer_limit_, held_);
    // Registered before new_stream goes out, so no answer can miss it.
    calls_.emplace(id, state);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      frames[i].set_stream_id(id);
      // new_stream always goes, so that a cancel that follows it means
      // something to the robot.
      QueueLocked(std::move(frames[i]), nullptr, i > 0);
    }
    StartNextWriteLocked();
  }
  // Tunnels are always owned by a shared_ptr (made in TunnelReactor::Open).
  return std::make_shared<TunnelCall>(shared_from_this(), std::move(state));
}

// Queues the whole call at once, waits for the robot's close, and only then collects headers and
// messages, so a single wait covers the exchange.
UnaryResult Tunnel::UnaryCall(const std::string& method, std::string request,
                              const Metadata& metadata, std::chrono::milliseconds timeout,
                              google::protobuf::MessageLite* response) {
  UnaryResult result;
  const auto deadline = Clock::now() + timeout;
  if (!wire::FitsSizeField(request.size())) {
    result.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request is too large");
    return result;
  }
  auto call = Open(method, metadata, {}, std::move(request), true);
  if (call == nullptr) {
    result.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the tunnel cannot open a call");
    return result;
  }
  // Only the time left is allowed, as building and queueing the frames has used some of `timeout`.
  auto end = call->WaitClose(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!end) {
    // Tells the robot to stop and starts the grace after which the tunnel forgets the call.
    call->Cancel();
    result.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                 "the robot did not close the call in time");
    return result;
  }
  // A zero wait is enough here and in the loop below: the call is closed, so nothing more will
  // arrive for it.
  result.headers = call->WaitHeaders(std::chrono::milliseconds(0)).value_or(Metadata{});
  result.trailers = std::move(end->trailers);
  result.status = std::move(end->status);
  result.robot_code = end->robot_code;
  // An error from the robot is returned as it is; the message count matters only for a call that
  // claims success.
  if (!result.status.ok()) return result;
  // The first message is the response; any further one only counts.
  std::size_t messages = 0;
  bool parsed = true;
  // Reads until nothing is left instead of stopping at the first message, so a surplus is noticed:
  // with two messages the first is kept, the count reaches 2 and the result becomes INTERNAL.
  for (;;) {
    ReadOutcome outcome = ReadOutcome::kTimeout;
    if (messages == 0 && response != nullptr) {
      parsed = call->ReadMessage(response, std::chrono::milliseconds(0), &outcome);
    } else if (auto message = call->ReadMessage(std::chrono::milliseconds(0), &outcome);
               message && messages == 0) {
      result.response = std::move(*message);
    }
    if (outcome != ReadOutcome::kMessage) break;
    ++messages;
  }
  const auto violations = call->Violations();
  // Tested before the count, because a broken frame rule can be the reason for a wrong number of
  // messages.
  if (!violations.empty()) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL,
                                 "the robot broke the frame rules: " + violations.front());
  } else if (messages != 1) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL,
                                 "a unary call closed with " + std::to_string(messages) +
                                     " response messages instead of one");
  } else if (!parsed) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL, "the response message does not parse");
  }
  // The first message may have been stored before a check failed; a failed result carries no
  // response bytes.
  if (!result.status.ok()) result.response.clear();
  return result;
}

std::vector<ServerToClient> Tunnel::TakeStrayFrames() {
  base::MutexLock lock(mu_);
  std::vector<ServerToClient> frames(std::make_move_iterator(stray_.begin()),
                                     std::make_move_iterator(stray_.end()));
  stray_.clear();
  // The strays count towards the tunnel's held bytes until they are taken, so this makes room for
  // the robot's further frames.
  held_->Give(stray_bytes_);
  stray_bytes_ = 0;
  return frames;
}

}  // namespace robotagent::cloud
