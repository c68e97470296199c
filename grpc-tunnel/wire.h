// The tunnel's wire rules, written once for both ends: building frames,
// cutting a message into a start frame and continuation frames, putting it
// back together with its size checks, and the status a close_stream
// carries. (Metadata and its wire form are in metadata.h.)
//
// A message travels as one start frame (request_message / response_message)
// holding the message's total size and its first bytes, then as many
// continuation frames (more_request_data / more_response_data) as needed.
// The robot cuts at kMaxChunk bytes; a receiver accepts any cut.
//
// Everything here is a pure function or a value type: no locks, no threads.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "google/rpc/status.pb.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::grpctunnel::wire {

// Largest data the robot puts in one message frame.
inline constexpr size_t kMaxChunk = 16384;

// ---- Frames the robot sends (ServerToClient) ----

tunnelpb::ServerToClient HeadersFrame(int64_t id, const Metadata& headers);
// trailers null: no trailers field (a refused call); status null: success.
tunnelpb::ServerToClient CloseFrame(int64_t id, const Metadata* trailers,
                                    const google::rpc::Status* status);

// ---- Frames the cloud sends (ClientToServer) ----

// headers null: no request_headers field.
tunnelpb::ClientToServer NewStreamFrame(int64_t id, const std::string& method,
                                        const Metadata* headers);
tunnelpb::ClientToServer HalfCloseFrame(int64_t id);
tunnelpb::ClientToServer CancelFrame(int64_t id);

// ---- Cutting a message into frames ----

// The frames of a message of `size` bytes cut at `chunk` bytes (chunk > 0):
// at least one, since an empty message is one empty start frame.
size_t ChunkCount(size_t size, size_t chunk);

// Fills `frame` (cleared first) with chunk number `index` of `message`, cut
// at `chunk` bytes: the start frame for index 0, a continuation otherwise.
// The message must be shorter than 2 GiB (its size is a signed 32-bit field).
void FillResponseChunk(tunnelpb::ServerToClient* frame, int64_t id, std::string_view message,
                       size_t chunk, size_t index);
void FillRequestChunk(tunnelpb::ClientToServer* frame, int64_t id, std::string_view message,
                      size_t chunk, size_t index);
// A request message sent whole, in its one start frame; its bytes are moved
// into the frame, not copied. The same frame as FillRequestChunk's with one
// chunk of the whole message.
tunnelpb::ClientToServer WholeRequestFrame(int64_t id, std::string&& message);

// Whether a message of this many bytes fits the signed 32-bit size field.
inline bool FitsSizeField(size_t size) { return size <= static_cast<size_t>(INT32_MAX); }

// ---- Frames ready for the transport ----

// A robot frame as the bytes that go on the wire: `head`, owned by the
// frame, followed by `length` bytes of `body` from `offset` on. A message
// chunk points into the shared message instead of copying it, so a large
// response exists once however many frames carry it.
struct OutFrame {
  std::string head;
  std::shared_ptr<const std::string> body;
  size_t offset = 0;
  size_t length = 0;

  size_t size() const { return head.size() + length; }
  // The whole frame in one string (copies the chunk; for tests and the
  // in-memory transport).
  std::string Flatten() const;
};

// Any robot frame, serialised.
OutFrame Encode(const tunnelpb::ServerToClient& frame);
// Chunk number `index` of `message` cut at `chunk` bytes: the same bytes as
// FillResponseChunk's frame, serialised, without copying the chunk.
OutFrame EncodeResponseChunk(int64_t id, std::shared_ptr<const std::string> message, size_t chunk,
                             size_t index);

// ---- Putting a message back together ----

// A received message as the frames brought it: its parts in order, kept as
// they came (no copy into one buffer).
struct MessageChunks {
  std::vector<std::string> parts;
  size_t size = 0;
};
// The message in one string (moved, not copied, when it came in one part).
std::string Join(MessageChunks message);
// Parses the message, freeing each part once the parser is past it, so a
// large message is not held twice. False when it does not parse.
bool ParseChunks(MessageChunks message, google::protobuf::MessageLite* into);

// Reassembles one message at a time from its start frame and continuations,
// checking them against the announced size. Not thread-safe: one owner feeds it.
class MessageAssembler {
 public:
  enum class Result {
    kIncomplete,       // more bytes are due
    kComplete,         // the message is whole: Take() or TakeChunks() it
    kRedundantStart,   // a start frame while a message is incomplete
    kNoStart,          // a continuation with no message started
    kTooMuchData,      // more bytes than announced (any bytes past a negative size)
  };

  // A start frame announcing `size` bytes, with its first bytes.
  Result Start(int32_t size, std::string&& data);
  // A continuation frame. Checked before its bytes are kept, so a stream of
  // continuations cannot grow the message past its announced size; the
  // rvalue form keeps the frame's bytes without copying them.
  Result More(std::string_view data);
  Result More(std::string&& data);
  // The completed message; the assembler is then between messages again.
  MessageChunks TakeChunks();
  std::string Take();

  // Inside a message (started, not complete).
  bool InMessage() const { return started_; }
  // The size the current message announced (0 between messages).
  int64_t Announced() const { return started_ ? expected_ : 0; }

 private:
  Result Check();

  bool started_ = false;
  int64_t expected_ = 0;
  size_t received_ = 0;
  std::vector<std::string> chunks_;
};

// ---- Status of a close_stream ----

// The status a close_stream carries (code 0 or absent means OK): code,
// message, and the details as gRPC carries them (the serialised
// google.rpc.Status as binary error details). A code gRPC does not define
// (outside 0..16) becomes UNKNOWN, in the details too, as gRPC itself
// reads such a code: a grpc::Status cannot hold it. Whoever reports the
// sender's own code keeps it from the proto.
grpc::Status StatusFromProto(const google::rpc::Status& status);
// The wire form of a status; details are read back from the binary error
// details when they hold a google.rpc.Status.
google::rpc::Status StatusToProto(const grpc::Status& status);

}  // namespace robotagent::grpctunnel::wire
