#include "grpc-tunnel/cloud/tunnel_call.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "google/rpc/status.pb.h"
#include "grpc-tunnel/cloud/call_state.h"
#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::cloud {

namespace {

using ::grpctunnel::v1::ClientToServer;
using ::grpctunnel::v1::ServerToClient;

grpc::Status StatusFromProto(const google::rpc::Status& proto) {
  // Details travel the way gRPC carries rich errors: the whole
  // google.rpc.Status, serialised, as the binary error details.
  std::string details;
  if (proto.details_size() > 0) {
    details = proto.SerializeAsString();
  }
  return grpc::Status(static_cast<grpc::StatusCode>(proto.code()), proto.message(), details);
}

}  // namespace

// ---- State: demultiplexer side ----

bool TunnelCall::State::Deliver(const ServerToClient& frame) {
  std::lock_guard lock(mu);
  auto violation = [&](std::string text) { violations.push_back(std::move(text)); };
  auto complete_if_full = [&] {
    if (static_cast<int64_t>(partial->size()) == partial_size) {
      messages.push_back(std::move(*partial));
      partial.reset();
    }
  };
  bool closed = false;
  switch (frame.frame_case()) {
    case ServerToClient::kResponseHeaders:
      if (headers) {
        violation("response headers sent twice");
        break;
      }
      headers = MetadataFromProto(frame.response_headers());
      break;
    case ServerToClient::kResponseMessage: {
      const auto& envelope = frame.response_message();
      if (!headers) {
        violation("response message before response headers");
      }
      if (partial) {
        violation("new response message while the previous one is incomplete");
        partial.reset();
      }
      if (envelope.size() < 0) {
        violation("response message with negative size " + std::to_string(envelope.size()));
        break;
      }
      if (static_cast<int64_t>(envelope.data().size()) > envelope.size()) {
        violation("response message carries more data than its size " +
                  std::to_string(envelope.size()));
        break;
      }
      // Room for the whole message at once (within reason), instead of
      // regrowing for every continuation.
      partial.emplace();
      partial->reserve(std::min<std::size_t>(static_cast<std::size_t>(envelope.size()), 64u << 20));
      partial->append(envelope.data());
      partial_size = envelope.size();
      complete_if_full();
      break;
    }
    case ServerToClient::kMoreResponseData:
      if (!partial) {
        violation("more response data without a response message envelope");
        break;
      }
      if (static_cast<int64_t>(partial->size() + frame.more_response_data().size()) >
          partial_size) {
        violation("more response data past the announced size " + std::to_string(partial_size));
        partial.reset();
        break;
      }
      partial->append(frame.more_response_data());
      complete_if_full();
      break;
    case ServerToClient::kCloseStream: {
      const auto& close = frame.close_stream();
      if (partial) {
        violation("call closed inside a response message");
        partial.reset();
      }
      CallEnd call_end;
      call_end.close_received = true;
      call_end.status_present = close.has_status();
      call_end.status = close.has_status() ? StatusFromProto(close.status()) : grpc::Status::OK;
      call_end.trailers = MetadataFromProto(close.response_trailers());
      end = std::move(call_end);
      closed = true;
      break;
    }
    case ServerToClient::FRAME_NOT_SET:
      violation("frame of no kind");
      break;
  }
  cv.notify_all();
  return closed;
}

void TunnelCall::State::EndWithoutClose() {
  std::lock_guard lock(mu);
  if (end) {
    return;
  }
  CallEnd call_end;
  call_end.status =
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "the tunnel ended before the call was closed");
  end = std::move(call_end);
  cv.notify_all();
}

// ---- TunnelCall ----

TunnelCall::TunnelCall(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<State> state)
    : tunnel_(std::move(tunnel)), state_(std::move(state)) {}

TunnelCall::~TunnelCall() = default;

int64_t TunnelCall::stream_id() const { return state_->stream_id; }

const std::string& TunnelCall::method() const { return state_->method; }

// A call's frames are queued, not waited for one by one: a call's
// new_stream, request and half_close then leave together.
bool TunnelCall::SendFrame(const ClientToServer& frame) { return tunnel_->Post(frame); }

bool TunnelCall::SendMessage(std::string_view bytes, std::size_t chunk_size) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  if (chunk_size == 0) {
    chunk_size = std::max<std::size_t>(bytes.size(), 1);
  }
  std::lock_guard send_lock(state_->send_mu);
  ClientToServer frame;
  frame.set_stream_id(state_->stream_id);
  const std::size_t first = std::min(chunk_size, bytes.size());
  auto* envelope = frame.mutable_request_message();
  envelope->set_size(static_cast<int32_t>(bytes.size()));
  envelope->set_data(std::string(bytes.substr(0, first)));
  if (!SendFrame(frame)) {
    return false;
  }
  for (std::size_t offset = first; offset < bytes.size(); offset += chunk_size) {
    frame.Clear();
    frame.set_stream_id(state_->stream_id);
    frame.set_more_request_data(std::string(bytes.substr(offset, chunk_size)));
    if (!SendFrame(frame)) {
      return false;
    }
  }
  return true;
}

bool TunnelCall::SendMessage(const google::protobuf::MessageLite& message, std::size_t chunk_size) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return false;
  }
  return SendMessage(bytes, chunk_size);
}

bool TunnelCall::HalfClose() {
  std::lock_guard send_lock(state_->send_mu);
  ClientToServer frame;
  frame.set_stream_id(state_->stream_id);
  frame.mutable_half_close();
  return SendFrame(frame);
}

bool TunnelCall::Cancel() {
  std::lock_guard send_lock(state_->send_mu);
  ClientToServer frame;
  frame.set_stream_id(state_->stream_id);
  frame.mutable_cancel();
  return SendFrame(frame);
}

std::optional<Metadata> TunnelCall::WaitHeaders(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->headers || state_->end; });
  return state_->headers;
}

std::optional<std::string> TunnelCall::ReadMessage(std::chrono::milliseconds timeout,
                                                   ReadOutcome* outcome) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return !state_->messages.empty() || state_->end; });
  ReadOutcome result = ReadOutcome::kTimeout;
  std::optional<std::string> message;
  if (!state_->messages.empty()) {
    message = std::move(state_->messages.front());
    state_->messages.pop_front();
    result = ReadOutcome::kMessage;
  } else if (state_->end) {
    result = ReadOutcome::kClosed;
  }
  if (outcome != nullptr) {
    *outcome = result;
  }
  return message;
}

std::optional<CallEnd> TunnelCall::WaitClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->end.has_value(); });
  return state_->end;
}

std::vector<std::string> TunnelCall::Violations() const {
  std::lock_guard lock(state_->mu);
  return state_->violations;
}

}  // namespace robotagent::cloud
