/*
 * Turns the robot's response frames for one call into headers, whole messages and an end, and
 * turns outgoing messages into request frames for the tunnel. Deliver and End change the shared
 * state under mu and return what happened as CallEvents; Dispatch then passes those to the
 * observer without taking that lock. A call without an observer has its headers and messages
 * stored instead, and the blocking waits sleep on the one condition variable until these or the
 * end appear. Response bytes are counted against the tunnel from arrival until they are handed on,
 * read or dropped.
 */
#include "grpc-tunnel/cloud/tunnel_call.h"

#include <algorithm>
#include <utility>

#include "grpc-tunnel/cloud/call_state.h"
#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::cloud {

namespace {

using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using Clock = std::chrono::steady_clock;
using base::MutexLock;
using Assembled = grpctunnel::wire::MessageAssembler::Result;

}  // namespace

// ---- Events ----

void CallEvents::Dispatch() {
  // Null when the call uses the blocking waits or the frame produced nothing to report.
  if (observer == nullptr) return;
  if (headers) observer->OnHeaders(*headers);
  if (message) observer->OnMessage(std::move(*message));
  if (end) observer->OnClose(*end);
  // After the end this was the call's own reference, moved out by AddressLocked, so releasing it
  // breaks a cycle in which the observer holds its TunnelCall.
  observer.reset();
}

// ---- State: the tunnel's reader ----

CallEvents TunnelCall::State::Deliver(ServerToClient& frame) {
  CallEvents events;
  base::MutexLock lock(mu);
  if (end) return events;  // ended here already (over its limit)
  DeliverLocked(frame, &events);
  AddressLocked(&events);
  return events;
}

// An end moves the observer out of the state, so no later event can reach it; headers or a message
// only copy the pointer. With neither, the events keep a null observer and Dispatch does nothing.
void TunnelCall::State::AddressLocked(CallEvents* events) {
  if (observer == nullptr) return;
  if (events->end) {
    events->observer = std::move(observer);
    observer = nullptr;
  } else if (events->headers || events->message) {
    events->observer = observer;
  }
}

void TunnelCall::State::DeliverLocked(ServerToClient& frame, CallEvents* out) {
  CallEvents& events = *out;
  switch (frame.frame_case()) {
    case ServerToClient::kResponseHeaders:
      // The first headers stay in force; a repeat is only recorded and the call goes on.
      if (headers_seen) {
        ViolationLocked("response headers sent twice");
        break;
      }
      headers_seen = true;
      if (observed) {
        events.headers = grpctunnel::fromProto(&frame.response_headers());
      } else {
        headers = grpctunnel::fromProto(&frame.response_headers());
        if (header_waiters > 0) cv.NotifyAll();
      }
      break;
    case ServerToClient::kResponseMessage: {
      auto& start = *frame.mutable_response_message();
      const int32_t size = start.size();
      if (!headers_seen) ViolationLocked("response message before response headers");
      // The unfinished message is abandoned and its bytes given back, then the new one starts
      // normally.
      if (assembler.InMessage()) {
        ViolationLocked("new response message while the previous one is incomplete");
        DropPartialLocked();
      }
      // The announced size is checked first: a message that cannot fit is
      // refused before any of it is kept.
      if (size >= 0 && queued_bytes + static_cast<std::size_t>(size) > buffer_limit) {
        OverLimitLocked(&events, "the robot's response messages exceed the " +
                                     std::to_string(buffer_limit) + " bytes a call may hold");
        break;
      }
      // Such a message could never be completed within the tunnel's limit, so it is refused before
      // any chunk is counted.
      if (size >= 0 && static_cast<std::size_t>(size) > tunnel_held->limit()) {
        OverLimitLocked(&events, "the robot's response message exceeds the " +
                                     std::to_string(tunnel_held->limit()) +
                                     " bytes its tunnel may hold");
        break;
      }
      // Measured before the data is moved into the assembler. Only bytes that have arrived are
      // charged to the tunnel, not the announced size.
      const std::size_t bytes = start.data().size();
      if (!tunnel_held->TryTake(bytes)) {
        OverLimitLocked(&events, "the robot's frames exceed the " +
                                     std::to_string(tunnel_held->limit()) +
                                     " bytes its tunnel may hold");
        break;
      }
      // Set before Start, so that completing or dropping the message accounts for this chunk as
      // well.
      partial_bytes = bytes;
      switch (assembler.Start(size, std::move(*start.mutable_data()))) {
        case Assembled::kComplete:
          CompleteLocked(&events);
          break;
        case Assembled::kTooMuchData:
          ViolationLocked(size < 0 ? "response message with negative size " + std::to_string(size)
                                   : "response message carries more data than its size " +
                                         std::to_string(size));
          DropPartialLocked();
          break;
        default:
          break;
      }
      break;
    }
    case ServerToClient::kMoreResponseData: {
      if (!assembler.InMessage()) {
        ViolationLocked("more response data without a response message envelope");
        break;
      }
      // Both values are read before More takes the data, since the violation text and the byte
      // count need them afterwards.
      const int64_t announced = assembler.Announced();
      const std::size_t bytes = frame.more_response_data().size();
      // A refused chunk is not added to partial_bytes, so OverLimitLocked gives back only what was
      // really taken.
      if (!tunnel_held->TryTake(bytes)) {
        OverLimitLocked(&events, "the robot's frames exceed the " +
                                     std::to_string(tunnel_held->limit()) +
                                     " bytes its tunnel may hold");
        break;
      }
      partial_bytes += bytes;
      switch (assembler.More(std::move(*frame.mutable_more_response_data()))) {
        case Assembled::kComplete:
          CompleteLocked(&events);
          break;
        // With 10 bytes announced and 6 held, a chunk of 5 lands here: all 11 counted bytes are
        // given back, and the call stays open for the next message.
        case Assembled::kTooMuchData:
          ViolationLocked("more response data past the announced size " +
                          std::to_string(announced));
          DropPartialLocked();
          break;
        default:
          break;
      }
      break;
    }
    case ServerToClient::kCloseStream: {
      const auto& close = frame.close_stream();
      // Only the unfinished message is lost; complete ones already queued stay readable after the
      // close.
      if (assembler.InMessage()) {
        ViolationLocked("call closed inside a response message");
        DropPartialLocked();
      }
      CallEnd call_end;
      call_end.close_received = true;
      call_end.status_present = close.has_status();
      call_end.status =
          close.has_status() ? grpctunnel::wire::StatusFromProto(close.status()) : grpc::Status::OK;
      call_end.robot_code = close.has_status() ? close.status().code() : 0;
      call_end.trailers = grpctunnel::fromProto(&close.response_trailers());
      if (observed) events.end = call_end;
      // From here on Deliver ignores further frames and End does nothing, so the first end is the
      // one that counts.
      end = std::move(call_end);
      // Every waiter returns at the end.
      if (message_waiters + header_waiters + close_waiters > 0) cv.NotifyAll();
      break;
    }
    case ServerToClient::FRAME_NOT_SET:
      ViolationLocked("frame of no kind");
      break;
  }
}

// Ends the call locally, without a close from the robot. Messages already queued are kept and stay
// counted until they are read or the state is destroyed.
void TunnelCall::State::OverLimitLocked(CallEvents* events, std::string why) {
  DropPartialLocked();
  end =
      CallEnd{grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(why)), {}, false, false};
  events->end = end;
  events->over_limit = true;
  if (message_waiters + header_waiters + close_waiters > 0) cv.NotifyAll();
}

// Emptying the assembler and zeroing the count go together: a count left behind would be given
// back a second time by the next drop or the destructor. With nothing partial it gives back 0.
void TunnelCall::State::DropPartialLocked() {
  if (assembler.InMessage()) assembler.Take();
  tunnel_held->Give(partial_bytes);
  partial_bytes = 0;
}

void TunnelCall::State::ViolationLocked(std::string violation) {
  // Bounds the memory a misbehaving robot can use up; breaches past the limit are only counted.
  if (violations.size() < kViolationLimit) {
    violations.push_back(std::move(violation));
  } else {
    ++unrecorded_violations;
  }
}

void TunnelCall::State::CompleteLocked(CallEvents* events) {
  if (observed) {
    // Handed on at once: the observer holds the message from now on.
    events->message = assembler.Take();
    tunnel_held->Give(partial_bytes);
    partial_bytes = 0;
    return;
  }
  grpctunnel::wire::MessageChunks message = assembler.TakeChunks();
  // What the assembler held stays counted until ReadMessage takes it.
  queued_bytes += message.size;
  partial_bytes = 0;
  messages.push_back(std::move(message));
  // All waiters are woken because headers, messages and close share one condition variable; waking
  // just one could pick a thread whose condition is still false.
  if (message_waiters > 0) cv.NotifyAll();
}

// Ends the call from the cloud's side with the given status, leaving close_received false and
// robot_code 0. An end already recorded wins, and the empty events then returned keep OnClose from
// running twice.
CallEvents TunnelCall::State::End(const grpc::Status& status) {
  CallEvents events;
  base::MutexLock lock(mu);
  if (end) return events;
  DropPartialLocked();
  CallEnd call_end;
  call_end.status = status;
  end = call_end;
  if (observed) events.end = std::move(call_end);
  if (message_waiters + header_waiters + close_waiters > 0) cv.NotifyAll();
  AddressLocked(&events);
  return events;
}

TunnelCall::State::~State() {
  base::MutexLock lock(mu);
  // Unread and unfinished messages still count against the tunnel, which would otherwise lose that
  // room for its other calls.
  tunnel_held->Give(queued_bytes + partial_bytes);
}

// ---- TunnelCall ----

TunnelCall::TunnelCall(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<State> state)
    : tunnel_(std::move(tunnel)), state_(std::move(state)) {}

TunnelCall::~TunnelCall() = default;

int64_t TunnelCall::stream_id() const { return state_->stream_id; }

// The reference points into the shared state, which this handle keeps alive.
const std::string& TunnelCall::method() const { return state_->method; }

bool TunnelCall::SendMessage(std::string_view bytes, std::size_t chunk_size,
                             std::function<void(bool)> sent) {
  if (!grpctunnel::wire::FitsSizeField(bytes.size())) return false;
  // The lower bound of 1 keeps the chunk size from being zero for an empty message. Ten bytes with
  // a chunk size of 4 go out as frames of 4, 4 and 2.
  if (chunk_size == 0) chunk_size = std::max<std::size_t>(bytes.size(), 1);
  const std::size_t count = grpctunnel::wire::ChunkCount(bytes.size(), chunk_size);
  std::vector<ClientToServer> frames(count);
  for (std::size_t i = 0; i < count; ++i) {
    grpctunnel::wire::FillRequestChunk(&frames[i], state_->stream_id, bytes, chunk_size, i);
  }
  return tunnel_->PostCallFrames(*state_, std::move(frames), std::move(sent), true);
}

bool TunnelCall::SendMessage(const google::protobuf::MessageLite& message, std::size_t chunk_size) {
  std::string bytes;
  // A message that cannot be serialised is refused before anything is queued.
  if (!message.SerializeToString(&bytes)) return false;
  return SendMessage(bytes, chunk_size);
}

bool TunnelCall::HalfClose() {
  std::vector<ClientToServer> frames;
  frames.push_back(grpctunnel::wire::HalfCloseFrame(stream_id()));
  return tunnel_->PostCallFrames(*state_, std::move(frames), nullptr, false);
}

bool TunnelCall::Cancel() { return tunnel_->CancelCall(*state_); }

std::optional<Metadata> TunnelCall::WaitHeaders(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  State& s = *state_;
  base::MutexLock lock(s.mu);
  // Counted under mu, which Deliver and End also hold when they test the counters, so a wake-up is
  // skipped only when nobody is waiting.
  ++s.header_waiters;
  while (!s.headers && !s.end) {
    // The deadline is fixed once, so wake-ups meant for other waiters do not lengthen the wait.
    if (!s.cv.WaitUntil(s.mu, deadline)) break;
  }
  --s.header_waiters;
  // Returns a copy, so later calls see the same headers; after a timeout or an end without headers
  // it is empty.
  return s.headers;
}

std::optional<std::string> TunnelCall::ReadMessage(std::chrono::milliseconds timeout,
                                                   ReadOutcome* outcome) {
  auto message = TakeMessage(timeout, outcome);
  if (!message) return std::nullopt;
  // Joining happens after TakeMessage has released mu, so a large message does not hold up the
  // tunnel's reader.
  return grpctunnel::wire::Join(std::move(*message));
}

bool TunnelCall::ReadMessage(google::protobuf::MessageLite* into, std::chrono::milliseconds timeout,
                             ReadOutcome* outcome) {
  auto message = TakeMessage(timeout, outcome);
  // A message that fails to parse has still been removed from the queue; outcome then says
  // kMessage, which tells this apart from a timeout or a close.
  return message && grpctunnel::wire::ParseChunks(std::move(*message), into);
}

std::optional<grpctunnel::wire::MessageChunks> TunnelCall::TakeMessage(
    std::chrono::milliseconds timeout, ReadOutcome* outcome) {
  const auto deadline = Clock::now() + timeout;
  State& s = *state_;
  base::MutexLock lock(s.mu);
  ++s.message_waiters;
  while (s.messages.empty() && !s.end) {
    if (!s.cv.WaitUntil(s.mu, deadline)) break;
  }
  --s.message_waiters;
  ReadOutcome result = ReadOutcome::kTimeout;
  std::optional<grpctunnel::wire::MessageChunks> message;
  // Queued messages come before the end: with two messages and a close received, three calls give
  // kMessage, kMessage and kClosed.
  if (!s.messages.empty()) {
    message = std::move(s.messages.front());
    s.messages.pop_front();
    s.queued_bytes -= message->size;
    s.tunnel_held->Give(message->size);
    result = ReadOutcome::kMessage;
  } else if (s.end) {
    result = ReadOutcome::kClosed;
  }
  if (outcome != nullptr) *outcome = result;
  return message;
}

std::optional<CallEnd> TunnelCall::WaitClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  State& s = *state_;
  base::MutexLock lock(s.mu);
  ++s.close_waiters;
  while (!s.end) {
    if (!s.cv.WaitUntil(s.mu, deadline)) break;
  }
  --s.close_waiters;
  // The end is copied, not consumed, so any number of callers can wait for it.
  return s.end;
}

std::vector<std::string> TunnelCall::Violations() const {
  base::MutexLock lock(state_->mu);
  std::vector<std::string> violations = state_->violations;
  // The summary line is added to the returned copy only, so repeated calls do not pile it up in
  // the state.
  if (state_->unrecorded_violations > 0) {
    violations.push_back("and " + std::to_string(state_->unrecorded_violations) +
                         " more breaches, not recorded");
  }
  return violations;
}

}  // namespace robotagent::cloud
