// The cloud's side of one call made through a reverse tunnel: request frames
// out, response frames in (reassembled), close status at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {

class Tunnel;

// The tunnel's one metadata type: key to its values in order.
using Metadata = grpctunnel::Metadata;

// The values of `key` in order; empty when the key is absent.
inline std::vector<std::string> MetadataValues(const Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::vector<std::string>{} : it->second;
}

// How a call ended.
struct CallEnd {
  // From the close_stream's google.rpc.Status (absent means OK). When the
  // tunnel ended before the robot closed the call: UNAVAILABLE. When the
  // robot sent more than the call may hold (see PeerOptions): RESOURCE_EXHAUSTED.
  grpc::Status status;
  Metadata trailers;
  // The close_stream carried a status (a refusal or an error; a successful
  // call has none).
  bool status_present = false;
  // The code as the robot sent it, which may be one gRPC does not define
  // (`status` then says UNKNOWN); 0 when the robot sent no status or did
  // not close the call.
  int32_t robot_code = 0;
  // A close_stream frame arrived; false when the call ended without one.
  bool close_received = false;
};

enum class ReadOutcome {
  kMessage,  // a complete response message was returned
  kClosed,   // the call is closed and every message has been read
  kTimeout,  // nothing within the time allowed
};

// Receives a call's events instead of the blocking waits (see
// Tunnel::StartCall). The events of one call come one at a time, in the
// robot's order: OnHeaders at most once, OnMessage for each complete
// response message, then OnClose exactly once (also when the tunnel ends
// first). They run on the peer's I/O thread that reads the whole tunnel, so
// they must not block (no waits on the robot, no blocking gRPC calls): every
// other call of the tunnel waits meanwhile. They may call any TunnelCall method
// except the blocking waits with a non-zero timeout.
//
// The call holds its observer until OnClose has returned and no longer:
// an observer may hold its TunnelCall (which holds the call and its tunnel)
// without making a loop that outlives the call.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void OnHeaders(const Metadata& headers) = 0;
  virtual void OnMessage(std::string message) = 0;
  virtual void OnClose(const CallEnd& end) = 0;
};

// How Tunnel::StartCall opens a call.
struct CallOptions {
  // The call's events go to it instead of the blocking waits (see
  // CallObserver); null: the blocking waits.
  std::shared_ptr<CallObserver> observer = nullptr;
  // The stream ID; by default the next free one of the tunnel's counter.
  std::optional<int64_t> stream_id = std::nullopt;
  // Bytes of response messages the call may hold at once (the message being
  // reassembled and, without an observer, those not yet read); a robot that
  // sends more ends the call with RESOURCE_EXHAUSTED and a cancel. 0: the
  // peer's PeerOptions::call_buffer_limit. Whatever the value, the call's
  // bytes also count against its tunnel's PeerOptions::tunnel_buffer_limit.
  // A caller that knows its answers are small (a reflection fetch) sets a
  // few MiB here, so one robot cannot make it hold 64 MiB.
  std::size_t buffer_limit = 0;
};

// One tunnelled call, from Tunnel::StartCall. The tunnel's reader routes the
// robot's frames with this call's stream ID to it.
//
// Thread safety: every method may be called from any thread at any time. The
// frames of one SendMessage are queued together, so they are never
// interleaved with other frames. The handle keeps its tunnel alive; dropping
// it does not cancel the call (the tunnel keeps the call until it closes or
// the tunnel ends).
//
// After the call or the tunnel has ended, sends return false and the waits
// return at once with what the call received.
class TunnelCall {
 public:
  struct State;  // shared with the tunnel's reader; defined in call_state.h

  TunnelCall(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<State> state);
  TunnelCall(const TunnelCall&) = delete;
  TunnelCall& operator=(const TunnelCall&) = delete;
  ~TunnelCall();

  // Never block.
  int64_t stream_id() const;
  const std::string& method() const;

  // Queues one request message: a request_message frame with the first
  // chunk_size bytes and more_request_data frames with the rest, each of at
  // most chunk_size bytes. chunk_size 0 sends the whole message in one frame;
  // an empty message is one frame with size 0. Never blocks. False, and
  // nothing queued, when the tunnel is ending or over, the call was
  // cancelled or is over, the message is longer than a signed 32-bit size
  // allows, or the tunnel already holds more than its bound
  // (PeerOptions::tunnel_send_limit) unsent.
  //
  // `sent`, when given and the message was queued, is called once: with
  // true when gRPC has taken the message's last frame AND the tunnel holds
  // no more than its bound unsent; with false when the tunnel ended first,
  // or the call was cancelled or ended first (its unwritten frames are then
  // dropped). On the peer's I/O thread (or, for a drop by Cancel, the
  // thread that called it), with no lock of the tunnel held. A caller that
  // sends its next message only from `sent` holds at most one message in
  // the queue and goes at the pace the robot reads: that is how a forwarder
  // applies back-pressure instead of buffering.
  bool SendMessage(std::string_view bytes, std::size_t chunk_size = 0,
                   std::function<void(bool)> sent = nullptr);
  bool SendMessage(const google::protobuf::MessageLite& message, std::size_t chunk_size = 0);
  // Queues half_close: no more request messages on this call. Never blocks;
  // not held back by the bound. False when the tunnel is ending or over, or
  // the call was cancelled or is over.
  bool HalfClose();
  // Cancels the call on the robot: drops the call's frames not yet handed
  // to gRPC (their `sent` gets false) and queues cancel, which the robot
  // answers with a close_stream. Later sends return false. Never blocks.
  // False when the tunnel is ending or over, or the call was cancelled or
  // is over already.
  bool Cancel();

  // Blocking waits, for calls without an observer. Each returns after at
  // most `timeout`; with an observer they see nothing but the end.
  //
  // The response headers; nullopt on timeout or when the call closed without
  // any (a refused call).
  std::optional<Metadata> WaitHeaders(std::chrono::milliseconds timeout);
  // The next complete response message, in order of arrival.
  std::optional<std::string> ReadMessage(std::chrono::milliseconds timeout,
                                         ReadOutcome* outcome = nullptr);
  // The same, parsed into `into` straight from the frames the message came
  // in, without first joining them into one string. False when there was
  // no message (see `outcome`) or it does not parse.
  bool ReadMessage(google::protobuf::MessageLite* into, std::chrono::milliseconds timeout,
                   ReadOutcome* outcome = nullptr);
  // Waits for the end of the call; nullopt on timeout. Messages not yet read
  // stay readable with ReadMessage.
  std::optional<CallEnd> WaitClose(std::chrono::milliseconds timeout);

  // Frame-rule breaches by the robot seen on this call (a continuation without
  // an envelope, data past the announced size, headers twice, a frame of no
  // kind, ...), in order, as readable text. Empty for a well-behaved robot.
  // Never blocks.
  std::vector<std::string> Violations() const;

 private:
  std::optional<grpctunnel::wire::MessageChunks> TakeMessage(std::chrono::milliseconds timeout,
                                                             ReadOutcome* outcome);

  const std::shared_ptr<Tunnel> tunnel_;
  const std::shared_ptr<State> state_;
};

// Result of Tunnel::UnaryCall.
struct UnaryResult {
  // The call's status. Besides the robot's own statuses: DEADLINE_EXCEEDED
  // when no close arrived in time (the call is then cancelled), UNAVAILABLE
  // when the tunnel could not carry the call, INTERNAL when the robot closed
  // with OK but sent no response message, more than one, or broke the frame
  // rules.
  grpc::Status status;
  // The code as the robot sent it (see CallEnd::robot_code); 0 when the
  // robot did not close the call with a status.
  int32_t robot_code = 0;
  std::string response;  // the serialised response message
  Metadata headers;
  Metadata trailers;
};

}  // namespace robotagent::cloud
