// The cloud's side of one call made through a reverse tunnel: request frames
// out, response frames in (reassembled), close status at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include "grpc-tunnel/cloud/metadata.h"

namespace robotagent::cloud {

class Tunnel;

// How a call ended.
struct CallEnd {
  // From the close_stream's google.rpc.Status (absent means OK). When the
  // tunnel ended before the robot closed the call: UNAVAILABLE.
  grpc::Status status;
  Metadata trailers;
  // The close_stream carried a status (a refusal or an error; a successful
  // call has none).
  bool status_present = false;
  // A close_stream frame arrived; false when the tunnel ended first.
  bool close_received = false;
};

enum class ReadOutcome {
  kMessage,  // a complete response message was returned
  kClosed,   // the call is closed and every message has been read
  kTimeout,  // nothing within the time allowed
};

// One tunnelled call, from Tunnel::StartCall. The tunnel's demultiplexer
// thread feeds it the robot's frames with its stream ID.
//
// Thread safety: every method may be called from any thread at any time.
// Sends are serialised per call, so the frames of one request message are
// never interleaved with other frames of the same call. The handle keeps its
// tunnel alive; dropping it does not cancel the call.
class TunnelCall {
 public:
  struct State;  // shared with the demultiplexer; defined in the source

  TunnelCall(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<State> state);
  TunnelCall(const TunnelCall&) = delete;
  TunnelCall& operator=(const TunnelCall&) = delete;
  ~TunnelCall();

  int64_t stream_id() const;
  const std::string& method() const;

  // Sends one request message: a request_message frame with the first
  // chunk_size bytes and more_request_data frames with the rest, each of at
  // most chunk_size bytes. chunk_size 0 sends the whole message in one frame;
  // an empty message is one frame with size 0. False when a frame could not be
  // sent or the message is longer than a signed 32-bit size allows.
  bool SendMessage(std::string_view bytes, std::size_t chunk_size = 0);
  bool SendMessage(const google::protobuf::MessageLite& message, std::size_t chunk_size = 0);
  // Sends half_close: no more request messages on this call.
  bool HalfClose();
  // Sends cancel; the robot answers with a close_stream.
  bool Cancel();

  // The response headers; nullopt on timeout or when the call closed without
  // any (a refused call).
  std::optional<Metadata> WaitHeaders(std::chrono::milliseconds timeout);
  // The next complete response message, in order of arrival.
  std::optional<std::string> ReadMessage(std::chrono::milliseconds timeout,
                                         ReadOutcome* outcome = nullptr);
  // Waits for the end of the call; nullopt on timeout. Messages not yet read
  // stay readable with ReadMessage.
  std::optional<CallEnd> WaitClose(std::chrono::milliseconds timeout);

  // Frame-rule breaches by the robot seen on this call (a continuation without
  // an envelope, data past the announced size, headers twice, a frame of no
  // kind, ...), in order, as readable text. Empty for a well-behaved robot.
  std::vector<std::string> Violations() const;

 private:
  bool SendFrame(const ::grpctunnel::v1::ClientToServer& frame);

  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<State> state_;
};

// Result of Tunnel::UnaryCall.
struct UnaryResult {
  // The call's status. Besides the robot's own statuses: DEADLINE_EXCEEDED
  // when no close arrived in time (the call is then cancelled), UNAVAILABLE
  // when the tunnel could not carry the call, INTERNAL when the robot closed
  // with OK but sent no response message, more than one, or broke the frame
  // rules.
  grpc::Status status;
  std::string response;  // the serialised response message
  Metadata headers;
  Metadata trailers;
};

}  // namespace robotagent::cloud
