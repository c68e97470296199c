#include "grpc-tunnel/tunnel_server.h"

#include <algorithm>
#include <string_view>

#include "grpc-tunnel/task_runner.h"

namespace robotagent::grpctunnel {

namespace {

// Cancels the tunnel context on every way out of the receive loop.
struct CancelOnExit {
  const std::shared_ptr<Context>& ctx;
  ~CancelOnExit() { ctx->Cancel(); }
};

constexpr auto kWarningInterval = std::chrono::seconds(10);

// Set on a thread while it runs a tunnel's receive loop. The receive loop
// writes what it queues, also from a handler it runs itself, only when the
// tunnel is idle and the frames are few (SendQueue::Mode::kWriteIfIdle): a
// cloud that stops reading would stall it, and with it every cancel, so
// anything more is written by the send queue's writer thread.
thread_local bool tls_on_receive_loop = false;

struct ReceiveLoopMark {
  ReceiveLoopMark() { tls_on_receive_loop = true; }
  ~ReceiveLoopMark() { tls_on_receive_loop = false; }
};

Error InvalidArgument(std::string text) {
  return Error::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

Error ViolationError(wire::MessageAssembler::Result result) {
  using Result = wire::MessageAssembler::Result;
  switch (result) {
    case Result::kRedundantStart:
      return InvalidArgument("received redundant request message envelope");
    case Result::kNoStart:
      return InvalidArgument("never received envelope for request message");
    default:
      return InvalidArgument("received more data than indicated by request message envelope");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RequestBudget

RequestBudget::Reservation& RequestBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void RequestBudget::Reservation::Release() {
  if (budget_ != nullptr) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<RequestBudget::Reservation> RequestBudget::TryReserve(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return Reservation(this, bytes);
}

// ---------------------------------------------------------------------------
// tunnelMultiplexer

tunnelMultiplexer::tunnelMultiplexer(std::shared_ptr<tunnelStreamServer> stream,
                                     std::shared_ptr<const ServiceRegistry> services,
                                     std::function<bool()> isClosing, TunnelLimits limits,
                                     WarningSink warn)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      isClosing_(std::move(isClosing)),
      limits_(limits),
      warn_(std::move(warn)),
      budget_(limits.max_request_bytes) {}

Error tunnelMultiplexer::receiveLoop(const Metadata& opening_metadata) {
  auto tunnel_ctx =
      Context::WithCancel(stream_->CallContext())->WithTunnelMetadata(opening_metadata);
  // On the way out, first every call's context ends (handlers wake and
  // finish), then the table is dropped: calls still waiting for their
  // request never start, and the multiplexer and its calls no longer hold
  // each other.
  struct DropCallsOnExit {
    tunnelMultiplexer* mux;
    ~DropCallsOnExit() { mux->dropCalls(); }
  } drop_calls_on_exit{this};
  CancelOnExit cancel_on_exit{tunnel_ctx};
  ReceiveLoopMark on_receive_loop;
  SendQueue& sender = stream_->Sender();
  for (;;) {
    tunnelpb::ClientToServer frame;
    if (Error err = stream_->Recv(&frame)) {
      // A queue that failed for the cloud not reading is why the tunnel ended.
      if (Error failure = sender.Failure()) return failure;
      return err.IsEndOfStream() ? Error() : err;
    }
    if (frame.frame_case() == tunnelpb::ClientToServer::kNewStream) {
      // A cloud that leaves what the robot sends unread gets no new call
      // (nor a refusal) until it reads: opening more would only pile up
      // replies. The wait ends the tunnel if the cloud stops reading.
      if (sender.Congested()) {
        (void)sender.WaitForRoom(tunnel_ctx->cancel_state());
        if (Error failure = sender.Failure()) return failure;
      }
      Opened opened = createStream(tunnel_ctx, frame.stream_id(), *frame.mutable_new_stream());
      if (!opened.error) continue;
      if (!opened.tunnel_goes_on) return opened.error;
      // A refusal carries only the status: no headers, no trailers.
      google::rpc::Status status = opened.error.ToProtoStatus();
      std::vector<SendQueue::Item> items;
      items.push_back({wire::Encode(wire::CloseFrame(frame.stream_id(), nullptr, &status)), {}});
      SendQueue::Pushed pushed = sender.Push(std::move(items), SendQueue::Mode::kWriteIfIdle);
      if (Error failure = sender.Failure()) return failure;
      if (pushed.write) sender.WriteQueued(SendQueue::Mode::kWriteIfIdle);
      continue;
    }
    if (auto call = getStream(frame.stream_id())) call->acceptClientFrame(std::move(frame));
  }
}

tunnelMultiplexer::Opened tunnelMultiplexer::createStream(
    const std::shared_ptr<Context>& tunnel_ctx, int64_t id, tunnelpb::NewStream& new_stream) {
  if (isClosing_()) {
    return {Error::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }
  base::MutexLock lock(mu_);
  if (streams_.count(id) != 0) {
    return {Error::Plain("cannot create stream ID " + std::to_string(id) + ": already exists"),
            false};
  }
  std::string_view name = new_stream.method_name();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return {InvalidArgument(std::string(name) + " is not a well-formed method name")};
  }
  std::string_view service_name = name.substr(0, slash);
  std::string_view method_name = name.substr(slash + 1);

  tunnelServerStream::Handler handler;
  if (auto it = services_->find(std::string(service_name)); it != services_->end()) {
    const ServiceDesc* desc = it->second.desc;
    handler.impl = it->second.impl;
    for (const auto& m : desc->Methods) {
      if (m.MethodName == method_name) {
        handler.unary = &m;
        break;
      }
    }
    if (handler.unary == nullptr) {
      for (const auto& s : desc->Streams) {
        if (s.StreamName == method_name) {
          handler.streaming = &s;
          break;
        }
      }
    }
  }
  if (handler.unary == nullptr && handler.streaming == nullptr) {
    return {Error::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(name) + " not implemented")};
  }
  if (streams_.size() >= limits_.max_live_calls) {
    std::string what =
        "too many calls open on this tunnel (limit " + std::to_string(limits_.max_live_calls) + ")";
    warnRefusal(what);
    return {Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, what)};
  }

  Metadata incoming =
      fromProto(new_stream.has_request_headers() ? &new_stream.request_headers() : nullptr);
  auto call_ctx = Context::WithCancel(tunnel_ctx)->WithIncomingMetadata(std::move(incoming));
  auto call = std::make_shared<tunnelServerStream>(std::move(call_ctx), shared_from_this(), id,
                                                   std::string(name), stream_, std::move(handler));
  call->attachToContext();
  if (call->startsAtOnce() && !call->startHandler()) {
    std::string what = "no thread free for another streaming call (at most " +
                       std::to_string(kMaxThreads - kReservedForShort) + " at once)";
    warnRefusal(what);
    return {Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, what)};
  }
  streams_.emplace(id, std::move(call));
  return {};
}

std::shared_ptr<tunnelServerStream> tunnelMultiplexer::getStream(int64_t id) {
  base::MutexLock lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void tunnelMultiplexer::removeStream(int64_t id, const tunnelServerStream* call) {
  std::shared_ptr<tunnelServerStream> removed;  // released after the lock
  base::MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == call) {
    removed = std::move(it->second);
    streams_.erase(it);
  }
}

void tunnelMultiplexer::dropCalls() {
  decltype(streams_) calls;  // released after the lock
  base::MutexLock lock(mu_);
  calls.swap(streams_);
}

void tunnelMultiplexer::warnRefusal(const std::string& what) {
  if (!warn_) return;
  std::string line;
  {
    base::MutexLock lock(warn_mu_);
    auto now = std::chrono::steady_clock::now();
    if (now - last_warning_ < kWarningInterval) {
      ++suppressed_warnings_;
      return;
    }
    line = "Tunnel refused a call: " + what;
    if (suppressed_warnings_ > 0) {
      line +=
          " (and " + std::to_string(suppressed_warnings_) + " more refusals since the last report)";
    }
    last_warning_ = now;
    suppressed_warnings_ = 0;
  }
  warn_(line);
}

// ---------------------------------------------------------------------------
// tunnelServerStream: receive side

tunnelServerStream::tunnelServerStream(std::shared_ptr<Context> ctx,
                                       std::shared_ptr<tunnelMultiplexer> svr, int64_t streamID,
                                       std::string method,
                                       std::shared_ptr<tunnelStreamServer> stream, Handler handler)
    : ctx_(std::move(ctx)),
      svr_(std::move(svr)),
      streamID_(streamID),
      method_(std::move(method)),
      stream_(std::move(stream)),
      handler_(std::move(handler)),
      isClientStream_(handler_.streaming != nullptr && handler_.streaming->ClientStreams),
      isServerStream_(handler_.streaming != nullptr && handler_.streaming->ServerStreams) {}

void tunnelServerStream::attachToContext() {
  std::shared_ptr<ServerTransportStream> view(shared_from_this(), &transport_view_);
  ctx_ = ctx_->WithTransportStream(view);
  // The end of the call's context wakes the receive loop waiting on a full
  // inbox and the reader waiting on an empty one.
  std::weak_ptr<tunnelServerStream> weak = shared_from_this();
  ctx_waker_.emplace(ctx_->cancel_state(), [weak] {
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->ingestMu_);
      self->ingestCv_.NotifyAll();
    }
  });
}

bool tunnelServerStream::startHandler() {
  if (started_) return true;
  started_ = true;
  if (handler_.unary != nullptr && handler_.unary->NeverBlocks) {
    // Its request is complete and it only computes the response: running
    // it here spares the call a hand-off to another thread. While the cloud
    // is slow to take what the tunnel sends, the loop first lets the queue
    // drain below its limit, so replies made here cannot pile up: reading
    // more requests would only make more of them.
    (void)stream_->Sender().WaitForRoom(ctx_->cancel_state());
    serveStream();
    return true;
  }
  auto self = shared_from_this();
  auto task = [self] { self->serveStream(); };
  return startsAtOnce() ? StartLongRunningTask(task) : StartTask(task);
}

bool tunnelServerStream::receiveClosed() {
  base::MutexLock lock(ingestMu_);
  return queueClosed_;
}

void tunnelServerStream::acceptClientFrame(ClientFrame&& frame) {
  using Result = wire::MessageAssembler::Result;
  Result result;
  switch (frame.frame_case()) {
    case tunnelpb::ClientToServer::kHalfClose:
      closeReceiveSide(Error::EndOfStream());
      // A single-request call starts now, with its request complete.
      if (!started_ && !finishing_ && !startHandler()) {
        finishStream(
            Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread can be started"), true);
      }
      return;
    case tunnelpb::ClientToServer::kCancel:
      finishStream(Error::Canceled(), true);
      return;
    case tunnelpb::ClientToServer::kRequestMessage: {
      if (receiveClosed()) return;  // after half-close or the end: dropped
      auto* start = frame.mutable_request_message();
      if (assembler_.InMessage()) {
        result = Result::kRedundantStart;
        break;
      }
      if (start->size() > 0) {
        auto reserved = svr_->budget().TryReserve(static_cast<size_t>(start->size()));
        if (!reserved) {
          std::string what = "request of " + std::to_string(start->size()) +
                             " bytes does not fit what the tunnel holds at once (" +
                             std::to_string(svr_->budget().limit()) + " bytes)";
          svr_->warnRefusal(what);
          failReceive(Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, what));
          return;
        }
        partial_reservation_ = std::move(*reserved);
      }
      result = assembler_.Start(start->size(), std::move(*start->mutable_data()));
      break;
    }
    case tunnelpb::ClientToServer::kMoreRequestData:
      if (receiveClosed()) return;
      result = assembler_.More(std::move(*frame.mutable_more_request_data()));
      break;
    default:
      if (receiveClosed()) return;
      failReceive(InvalidArgument("unrecognized frame type: <nil>"));
      return;
  }
  switch (result) {
    case Result::kIncomplete:
      return;
    case Result::kComplete:
      deliverMessage(Request{assembler_.TakeChunks(), std::move(partial_reservation_)});
      return;
    default:
      partial_reservation_.Release();
      failReceive(ViolationError(result));
  }
}

void tunnelServerStream::deliverMessage(Request request) {
  if (!isClientStream_) {
    // A single-request call: a second message is a violation, found here
    // rather than by a handler that has not started yet.
    if (gotRequest_) {
      failReceive(
          InvalidArgument("Already received request for non-client-stream method " + method_));
      return;
    }
    gotRequest_ = true;
  }
  base::MutexLock lock(ingestMu_);
  // While the handler has not taken the last message, the receive loop
  // waits: the tunnel's only flow control.
  while (inbox_ && !queueClosed_ && !ctx_->Done()) ingestCv_.Wait(ingestMu_);
  if (queueClosed_ || ctx_->Done()) return;  // dropped: the call has ended
  inbox_ = std::move(request);
  ingestCv_.NotifyAll();
}

void tunnelServerStream::failReceive(Error err) {
  if (!started_) {
    // No handler to read the violation: the call ends here.
    finishStream(std::move(err), true);
    return;
  }
  // The running handler meets the violation at its next read, after the
  // message it has not taken yet; nothing more is received.
  base::MutexLock lock(ingestMu_);
  if (queueClosed_) return;
  violation_ = std::move(err);
  queueClosed_ = true;
  halfClosed_ = violation_;
  ingestCv_.NotifyAll();
}

void tunnelServerStream::closeReceiveSide(Error reason) {
  base::MutexLock lock(ingestMu_);
  if (queueClosed_) return;
  halfClosed_ = reason ? std::move(reason) : Error::EndOfStream();
  queueClosed_ = true;
  ingestCv_.NotifyAll();
}

tunnelServerStream::ReadResult tunnelServerStream::readMsgLocked() {
  auto fail = [this](Error err, bool clean) REQUIRES(readMu_) {
    readErr_ = err;
    return ReadResult{{}, std::move(err), clean};
  };
  if (readErr_) return {{}, readErr_, true};
  std::optional<Request> request;
  Error violation;
  Error closed;
  {
    base::MutexLock lock(ingestMu_);
    while (!inbox_ && !queueClosed_ && !ctx_->Done()) ingestCv_.Wait(ingestMu_);
    if (!ctx_->Done()) {
      if (inbox_) {
        request = std::move(inbox_);
        inbox_.reset();
        ingestCv_.NotifyAll();  // the receive loop may wait for the inbox
      } else if (violation_) {
        violation = violation_;
      } else {
        closed = halfClosed_;
      }
    }
  }
  if (ctx_->Done()) return fail(ctx_->Err(), true);
  if (request) return {std::move(request->message), Error(), true};
  if (violation) return fail(violation, false);
  return fail(closed, true);
}

tunnelServerStream::ReadResult tunnelServerStream::readMsg() {
  base::MutexLock lock(readMu_);
  ReadResult first = readMsgLocked();
  if (first.error || isClientStream_) return first;
  // A single-request call has its request only once the client half-closed;
  // a second message was refused by the receive loop.
  ReadResult more = readMsgLocked();
  if (!more.error) {
    readErr_ = InvalidArgument("Already received request for non-client-stream method " + method_);
    return {{}, readErr_, false};
  }
  if (!more.error.IsEndOfStream()) return more;
  return first;
}

Error tunnelServerStream::RecvMsg(google::protobuf::Message* msg) {
  ReadResult read = readMsg();
  if (!read.error) {
    if (!wire::ParseChunks(std::move(read.message), msg)) {
      return Error::Status(
          grpc::StatusCode::INTERNAL,
          "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
    }
    return Error();
  }
  if (!read.clean) finishStream(read.error);
  return read.error;
}

// ---------------------------------------------------------------------------
// tunnelServerStream: send side and completion

void tunnelServerStream::headersItemLocked(std::vector<SendQueue::Item>* items) {
  items->push_back({wire::Encode(wire::HeadersFrame(streamID_, headers_)), {}});
  sentHeaders_ = true;
  headers_.clear();
}

SendQueue::Mode tunnelServerStream::writeMode() {
  return tls_on_receive_loop ? SendQueue::Mode::kWriteIfIdle : SendQueue::Mode::kWrite;
}

Error tunnelServerStream::queueLocked(std::vector<SendQueue::Item> items, SendQueue::Mode mode,
                                      bool* write_now) {
  if (tls_on_receive_loop && mode == SendQueue::Mode::kWrite) mode = SendQueue::Mode::kWriteIfIdle;
  SendQueue::Pushed pushed = stream_->Sender().Push(std::move(items), mode);
  *write_now = pushed.write;
  return pushed.error;
}

Error tunnelServerStream::mergeHeaders(const Metadata& md, bool send) {
  bool write_now = false;
  Error err;
  {
    base::MutexLock lock(writeMu_);
    if (sentHeaders_) return Error::Plain("already sent headers");
    headers_ = Join(headers_, md);
    if (!send) return Error();
    std::vector<SendQueue::Item> items;
    headersItemLocked(&items);
    err = queueLocked(std::move(items), SendQueue::Mode::kWrite, &write_now);
  }
  if (write_now) stream_->Sender().WriteQueued(writeMode());
  return err;
}

Error tunnelServerStream::mergeTrailers(const Metadata& md) {
  base::MutexLock lock(writeMu_);
  if (closed_ || finishing_) return Error::Plain("already finished");
  trailers_ = Join(trailers_, md);
  return Error();
}

namespace {

// The message serialised once; its chunks point into it.
std::shared_ptr<const std::string> Serialize(const google::protobuf::Message& msg) {
  auto bytes = std::make_shared<std::string>();
  if (!msg.SerializeToString(bytes.get())) return nullptr;
  return bytes;
}

Error NotSerialisable() {
  return Error::Status(grpc::StatusCode::INTERNAL,
                       "grpc: error while marshaling: proto: required fields not set");
}

}  // namespace

Error tunnelServerStream::SendMsg(const google::protobuf::Message& msg) {
  if (ctx_->Done()) return ctx_->Err();
  auto bytes = Serialize(msg);
  if (!bytes) return NotSerialisable();
  return queueMessage(std::move(bytes), SendQueue::Mode::kWrite);
}

Error tunnelServerStream::queueMessage(std::shared_ptr<const std::string> bytes,
                                       SendQueue::Mode mode) {
  if (ctx_->Done()) return ctx_->Err();
  SendQueue& sender = stream_->Sender();
  const size_t chunks = wire::ChunkCount(bytes->size(), wire::kMaxChunk);
  constexpr size_t kSliceChunks = SendQueue::kSliceBytes / wire::kMaxChunk;
  // The message's chunks go a slice at a time, each after a wait for room,
  // so a large reply is never queued whole; no lock is held while waiting.
  // Frames of other calls may come between two slices, never inside one
  // frame, and the cloud joins a message's chunks by their stream ID.
  for (size_t next = 0, slice = 0; next < chunks || slice == 0; ++slice) {
    if (Error err = sender.WaitForRoom(ctx_->cancel_state())) return err;
    const size_t end = std::min(chunks, next + kSliceChunks);
    const bool last = end == chunks;
    bool write_now = false;
    Error err;
    {
      base::MutexLock lock(writeMu_);
      // Nothing of a call goes on the wire after its close_stream.
      if (closed_) return ctx_->Done() ? ctx_->Err() : Error::Plain("already finished");
      std::vector<SendQueue::Item> items;
      if (slice == 0) {
        if (!sentHeaders_) headersItemLocked(&items);
        if (!isServerStream_ && numSent_ == 1) {
          return Error::Status(grpc::StatusCode::INTERNAL,
                               "Already sent response for non-server-stream method " + method_);
        }
        ++numSent_;
        if (!wire::FitsSizeField(bytes->size())) {
          err = Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "response message larger than 2 GiB");
          if (!items.empty()) (void)queueLocked(std::move(items), mode, &write_now);
        }
      }
      if (!err) {
        items.reserve(items.size() + (end - next));
        for (size_t i = next; i < end; ++i) {
          items.push_back(
              {wire::EncodeResponseChunk(streamID_, bytes, wire::kMaxChunk, i), dropped_});
        }
        err = queueLocked(std::move(items), last ? mode : SendQueue::Mode::kWrite, &write_now);
      }
    }
    if (write_now) sender.WriteQueued(writeMode());
    if (err || last) return err;
    next = end;
  }
  return Error();
}

void tunnelServerStream::serveStream() {
  Error err;
  bool returned = false;
  try {
    if (handler_.streaming != nullptr) {
      err = handler_.streaming->Handler(*handler_.impl, *this);
    } else {
      DecodeFunc decode = [this](google::protobuf::Message* m) { return RecvMsg(m); };
      UnaryResult result = handler_.unary->Handler(*handler_.impl, ctx_, decode, nullptr);
      if (result.error) {
        err = result.error;
      } else if (result.response) {
        // Serialised, then the response object goes, so a large reply is
        // held once.
        auto bytes = Serialize(*result.response);
        result.response.reset();
        if (bytes) {
          replyAndFinish(std::move(bytes));
          return;
        }
        err = NotSerialisable();
      } else {
        err = Error::Status(grpc::StatusCode::INTERNAL, "handler returned no response");
      }
    }
    returned = true;
  } catch (...) {
    // A handler that throws must not take the robot down: the call ends
    // with Internal "panic" and the agent goes on.
  }
  if (!returned && !err) err = Error::Status(grpc::StatusCode::INTERNAL, "panic");
  finishStream(std::move(err));
}

void tunnelServerStream::replyAndFinish(std::shared_ptr<const std::string> bytes) {
  if (tls_on_receive_loop && bytes->size() > SendQueue::kSliceBytes) {
    // The receive loop never waits for room slice after slice: a reply of
    // more than one slice goes from a thread that may wait.
    auto self = shared_from_this();
    if (StartTask([self, bytes = std::move(bytes)]() mutable {
          self->replyAndFinish(std::move(bytes));
        })) {
      return;
    }
    finishStream(Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread can be started"));
    return;
  }
  // Held back: the close_stream follows at once, and both leave in one
  // write.
  finishStream(queueMessage(std::move(bytes), SendQueue::Mode::kHold));
}

wire::OutFrame tunnelServerStream::encodeClose(const Error& err, const Metadata& trailers) const {
  google::rpc::Status status;
  if (err) status = err.ToProtoStatus();
  return wire::Encode(wire::CloseFrame(streamID_, &trailers, err ? &status : nullptr));
}

void tunnelServerStream::finishStream(Error err, bool from_receive_loop) {
  if (finishing_.exchange(true)) {
    // Finished already: its close is queued or sent and decides its status.
    // A cancel still stops what is left of its reply.
    if (err.IsCanceled()) {
      dropped_->store(true, std::memory_order_release);
      ctx_->Cancel();
    }
    return;
  }
  if (err.IsCanceled()) dropped_->store(true, std::memory_order_release);
  // The call's context ends with the call: a handler still waiting on it
  // (reading, waiting for room to send) wakes now.
  ctx_->Cancel();
  closeReceiveSide(err);
  {
    base::MutexLock lock(ingestMu_);
    inbox_.reset();  // gives the request's bytes back to the budget
  }
  bool write_now = false;
  Error queued;
  {
    base::MutexLock lock(writeMu_);
    std::vector<SendQueue::Item> items;
    if (!sentHeaders_) headersItemLocked(&items);
    // The call stays in the table (so that a cancel can still stop its
    // reply) until its close is written; a reply cut short by a cancel
    // meanwhile closes as cancelled.
    auto self = shared_from_this();
    items.push_back(
        {encodeClose(err, trailers_), {}, [self, trailers = trailers_](wire::OutFrame* close) {
           self->svr_->removeStream(self->streamID_, self.get());
           if (self->dropped_->load(std::memory_order_acquire)) {
             *close = self->encodeClose(Error::Canceled(), trailers);
           }
         }});
    closed_ = true;
    trailers_.clear();
    const auto mode = from_receive_loop ? SendQueue::Mode::kWriteIfIdle : SendQueue::Mode::kWrite;
    queued = queueLocked(std::move(items), mode, &write_now);
  }
  // A close that cannot be sent any more (the tunnel is half-closed or
  // over) frees the ID at once.
  if (queued) svr_->removeStream(streamID_, this);
  if (write_now) stream_->Sender().WriteQueued(writeMode());
}

}  // namespace robotagent::grpctunnel
