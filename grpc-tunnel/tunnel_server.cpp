#include "grpc-tunnel/tunnel_server.h"

#include <string_view>

#include "grpc-tunnel/task_runner.h"

namespace robotagent::grpctunnel {

namespace {

tunnelpb::ServerToClient CloseFrame(int64_t id, const Error& err, const Metadata* trailers) {
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(id);
  auto* close = frame.mutable_close_stream();
  if (trailers != nullptr) *close->mutable_response_trailers() = toProto(*trailers);
  if (err) *close->mutable_status() = err.ToProtoStatus();
  return frame;
}

// Cancels the tunnel context on every way out of the receive loop.
struct CancelOnExit {
  const std::shared_ptr<Context>& ctx;
  ~CancelOnExit() { ctx->Cancel(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// tunnelServer

tunnelServer::tunnelServer(std::shared_ptr<tunnelStreamServer> stream,
                           std::shared_ptr<const ServiceRegistry> services,
                           std::function<bool()> isClosing)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      isClosing_(std::move(isClosing)) {}

Error tunnelServer::serve(const Metadata& opening_metadata) {
  auto tunnel_ctx = Context::WithCancel(stream_->Context())->WithTunnelMetadata(opening_metadata);
  CancelOnExit cancel_on_exit{tunnel_ctx};
  for (;;) {
    tunnelpb::ClientToServer frame;
    if (Error err = stream_->Recv(&frame)) {
      return err.IsEndOfStream() ? Error() : err;
    }
    if (frame.frame_case() == tunnelpb::ClientToServer::kNewStream) {
      auto [tunnel_goes_on, err] = createStream(tunnel_ctx, frame.stream_id(), frame.new_stream());
      if (!err) continue;
      if (!tunnel_goes_on) return err;
      // A refusal carries only the status: no headers, no trailers.
      (void)stream_->Send(CloseFrame(frame.stream_id(), err, nullptr));
      continue;
    }
    tunnelServerStream::acceptClientFrame(getStream(frame.stream_id()), std::move(frame));
  }
}

std::pair<bool, Error> tunnelServer::createStream(const std::shared_ptr<Context>& tunnel_ctx,
                                                  int64_t id,
                                                  const tunnelpb::NewStream& new_stream) {
  if (isClosing_()) {
    return {true, Error::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }
  std::unique_lock lock(mu_);
  if (streams_.count(id) != 0) {
    return {false,
            Error::Plain("cannot create stream ID " + std::to_string(id) + ": already exists")};
  }
  std::string_view name = new_stream.method_name();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return {true, Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                std::string(name) + " is not a well-formed method name")};
  }
  std::string_view service_name = name.substr(0, slash);
  std::string_view method_name = name.substr(slash + 1);

  const MethodDesc* unary = nullptr;
  const StreamDesc* streaming = nullptr;
  std::shared_ptr<ServiceImpl> impl;
  if (auto it = services_->find(std::string(service_name)); it != services_->end()) {
    const ServiceDesc* desc = it->second.first;
    impl = it->second.second;
    for (const auto& m : desc->Methods) {
      if (m.MethodName == method_name) {
        unary = &m;
        break;
      }
    }
    if (unary == nullptr) {
      for (const auto& s : desc->Streams) {
        if (s.StreamName == method_name) {
          streaming = &s;
          break;
        }
      }
    }
  }
  if (unary == nullptr && streaming == nullptr) {
    return {true,
            Error::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(name) + " not implemented")};
  }

  Metadata incoming =
      fromProto(new_stream.has_request_headers() ? &new_stream.request_headers() : nullptr);
  auto call = std::make_shared<tunnelServerStream>(
      tunnel_ctx->WithIncomingMetadata(std::move(incoming)), shared_from_this(), id,
      std::string(name), stream_, streaming != nullptr && streaming->ClientStreams,
      streaming != nullptr && streaming->ServerStreams);
  streams_.emplace(id, call);
  call->init();
  // The registry outlives every call's task: its descriptions are static
  // and the implementation is held by the task.
  StartTask([call, unary, streaming, impl = std::move(impl)] {
    call->serveStream(unary, streaming, impl);
  });
  return {true, Error()};
}

std::shared_ptr<tunnelServerStream> tunnelServer::getStream(int64_t id) {
  std::shared_lock lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void tunnelServer::removeStream(int64_t id, const tunnelServerStream* call) {
  std::shared_ptr<tunnelServerStream> removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == call) {
    removed = std::move(it->second);
    streams_.erase(it);
  }
}

size_t tunnelServer::liveCalls() {
  std::shared_lock lock(mu_);
  return streams_.size();
}

// ---------------------------------------------------------------------------
// tunnelServerStream: receive side

tunnelServerStream::tunnelServerStream(std::shared_ptr<grpctunnel::Context> ctx,
                                       std::shared_ptr<tunnelServer> svr, int64_t streamID,
                                       std::string method,
                                       std::shared_ptr<tunnelStreamServer> stream,
                                       bool isClientStream, bool isServerStream)
    : ctx_(std::move(ctx)),
      svr_(std::move(svr)),
      streamID_(streamID),
      method_(std::move(method)),
      stream_(std::move(stream)),
      isClientStream_(isClientStream),
      isServerStream_(isServerStream) {}

void tunnelServerStream::init() {
  std::shared_ptr<ServerTransportStream> view(shared_from_this(), &transport_view_);
  ctx_ = ctx_->WithTransportStream(view);
  // The end of the tunnel wakes the receive loop waiting on a full queue
  // and the reader waiting on an empty one.
  std::weak_ptr<tunnelServerStream> weak = shared_from_this();
  ctx_waker_.emplace(ctx_->cancel_state(), [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->ingestMu_);
      self->ingestCv_.notify_all();
    }
  });
}

void tunnelServerStream::acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call,
                                           ClientFrame&& frame) {
  if (!call) return;
  switch (frame.frame_case()) {
    case tunnelpb::ClientToServer::kHalfClose:
      call->halfClose(Error::EndOfStream());
      return;
    case tunnelpb::ClientToServer::kCancel:
      call->finishStream(Error::Canceled());
      return;
    default:
      break;
  }
  // The check of the closed receive side and the hand-off are one step
  // under ingestMu_, so no frame enters a closed queue. The wait releases
  // the lock, so finishing the call (halfClose) never waits on it.
  std::unique_lock lock(call->ingestMu_);
  const auto& ctx = call->ctx_;
  call->ingestCv_.wait(lock, [&] { return !call->queue_ || call->queueClosed_ || ctx->Done(); });
  if (call->queueClosed_ || ctx->Done()) return;  // dropped
  call->queue_.emplace(std::move(frame));
  call->ingestCv_.notify_all();
}

void tunnelServerStream::halfClose(Error reason) {
  std::lock_guard lock(ingestMu_);
  if (queueClosed_) return;
  halfClosed_ = reason ? std::move(reason) : Error::EndOfStream();
  queueClosed_ = true;
  ingestCv_.notify_all();
}

std::tuple<std::string, bool, Error> tunnelServerStream::readMsgLocked() {
  if (readErr_) return {std::string(), true, readErr_};
  auto fail = [this](Error err, bool clean) -> std::tuple<std::string, bool, Error> {
    readErr_ = err;
    return {std::string(), clean, std::move(err)};
  };

  bool started = false;
  int64_t expected = 0;
  std::string buffer;
  for (;;) {
    if (ctx_->Done()) return fail(ctx_->Err(), true);
    std::optional<ClientFrame> frame;
    {
      std::unique_lock lock(ingestMu_);
      ingestCv_.wait(lock, [&] { return queue_ || queueClosed_ || ctx_->Done(); });
      if (ctx_->Done()) return fail(ctx_->Err(), true);
      if (!queue_) return fail(halfClosed_, true);
      frame.swap(queue_);
      ingestCv_.notify_all();  // the receive loop may wait for the slot
    }
    switch (frame->frame_case()) {
      case tunnelpb::ClientToServer::kRequestMessage: {
        if (started) {
          return fail(Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "received redundant request message envelope"),
                      false);
        }
        started = true;
        expected = frame->request_message().size();
        buffer = std::move(*frame->mutable_request_message()->mutable_data());
        break;
      }
      case tunnelpb::ClientToServer::kMoreRequestData: {
        if (!started) {
          return fail(Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "never received envelope for request message"),
                      false);
        }
        const std::string& more = frame->more_request_data();
        // Compared before appending, so a hostile stream of continuations
        // cannot grow the buffer past the announced size.
        if (static_cast<int64_t>(buffer.size() + more.size()) > expected) {
          return fail(
              Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "received more data than indicated by request message envelope"),
              false);
        }
        buffer.append(more);
        break;
      }
      default:
        return fail(
            Error::Status(grpc::StatusCode::INVALID_ARGUMENT, "unrecognized frame type: <nil>"),
            false);
    }
    if (static_cast<int64_t>(buffer.size()) > expected) {
      return fail(Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "received more data than indicated by request message envelope"),
                  false);
    }
    if (static_cast<int64_t>(buffer.size()) == expected) return {std::move(buffer), true, Error()};
    if (expected > 0) buffer.reserve(static_cast<size_t>(std::min<int64_t>(expected, 1 << 20)));
  }
}

std::tuple<std::string, bool, Error> tunnelServerStream::readMsg() {
  std::lock_guard lock(readMu_);
  auto first = readMsgLocked();
  if (std::get<2>(first) || isClientStream_) return first;
  auto [more, clean, err] = readMsgLocked();
  if (!err) {
    readErr_ = Error::Status(grpc::StatusCode::INVALID_ARGUMENT,
                             "Already received request for non-client-stream method " + method_);
    return {std::string(), false, readErr_};
  }
  if (!err.IsEndOfStream()) return {std::string(), clean, err};
  return first;
}

Error tunnelServerStream::RecvMsg(google::protobuf::Message* msg) {
  auto [bytes, clean, err] = readMsg();
  if (!err) {
    if (!msg->ParseFromString(bytes)) {
      return Error::Status(
          grpc::StatusCode::INTERNAL,
          "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
    }
    return Error();
  }
  if (!clean) finishStream(err);
  return err;
}

// ---------------------------------------------------------------------------
// tunnelServerStream: send side and completion

Error tunnelServerStream::setHeader(const Metadata& md, bool send) {
  std::lock_guard lock(writeMu_);
  if (sentHeaders_) return Error::Plain("already sent headers");
  headers_ = Join(headers_, md);
  if (send) return sendHeadersLocked();
  return Error();
}

Error tunnelServerStream::sendHeadersLocked(Flush flush) {
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(streamID_);
  *frame.mutable_response_headers() = toProto(headers_);
  Error err = stream_->Send(frame, flush);
  sentHeaders_ = true;
  headers_.clear();
  return err;
}

Error tunnelServerStream::setTrailer(const Metadata& md) {
  std::lock_guard lock(writeMu_);
  if (closed_ || finishing_) return Error::Plain("already finished");
  trailers_ = Join(trailers_, md);
  return Error();
}

Error tunnelServerStream::SendMsg(const google::protobuf::Message& msg) {
  return sendMessage(msg, false);
}

Error tunnelServerStream::sendMessage(const google::protobuf::Message& msg, bool close_follows) {
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    return Error::Status(grpc::StatusCode::INTERNAL,
                         "grpc: error while marshaling: proto: required fields not set");
  }
  return sendBytes(bytes, close_follows);
}

Error tunnelServerStream::sendBytes(const std::string& bytes, bool close_follows) {
  std::lock_guard lock(writeMu_);
  return sendMsgLocked(bytes, close_follows);
}

Error tunnelServerStream::sendMsgLocked(const std::string& bytes, bool close_follows) {
  // Frames that are sure to be followed at once by another of this call's
  // frames may wait for it in the transport, so that a small call's
  // headers, message and close leave in one write instead of three.
  if (!sentHeaders_) {
    if (Error err = sendHeadersLocked(Flush::kWithNext)) return err;
  }
  if (!isServerStream_ && numSent_ == 1) {
    return Error::Status(grpc::StatusCode::INTERNAL,
                         "Already sent response for non-server-stream method " + method_);
  }
  ++numSent_;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         "response message larger than 2 GiB");
  }
  size_t offset = 0;
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(streamID_);
  do {
    if (ctx_->Done()) return ctx_->Err();
    size_t n = std::min(kMaxResponseChunk, bytes.size() - offset);
    if (offset == 0) {
      auto* start = frame.mutable_response_message();
      start->set_size(static_cast<int32_t>(bytes.size()));
      start->set_data(bytes.data(), n);
    } else {
      frame.set_more_response_data(bytes.data() + offset, n);
    }
    offset += n;
    const bool last = offset >= bytes.size();
    if (Error err = stream_->Send(frame, last && !close_follows ? Flush::kNow : Flush::kWithNext))
      return err;
  } while (offset < bytes.size());
  return Error();
}

void tunnelServerStream::serveStream(const MethodDesc* unary, const StreamDesc* streaming,
                                     const std::shared_ptr<ServiceImpl>& impl) {
  Error err;
  bool returned = false;
  try {
    if (streaming != nullptr) {
      err = streaming->Handler(*impl, *this);
    } else {
      DecodeFunc decode = [this](google::protobuf::Message* m) { return RecvMsg(m); };
      auto [response, handler_err] = unary->Handler(*impl, ctx_, decode, nullptr);
      if (handler_err) {
        err = handler_err;
      } else if (response) {
        // finishStream's close_stream follows the response at once.
        err = sendMessage(*response, true);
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

void tunnelServerStream::finishStream(Error err) {
  svr_->removeStream(streamID_, this);
  // The first finishing decides the call's status: a cancel must not be
  // overtaken by the handler's own end racing it to the write lock.
  if (finishing_.exchange(true)) return;
  halfClose(err);
  std::lock_guard lock(writeMu_);
  if (closed_) return;
  if (!sentHeaders_) (void)sendHeadersLocked();
  (void)stream_->Send(CloseFrame(streamID_, err, &trailers_));
  closed_ = true;
  trailers_.clear();
}

}  // namespace robotagent::grpctunnel
