/*
 * Builds the frames that carry numbered streams through a tunnel, and puts messages and statuses
 * back together from them. An outgoing message is cut by index: chunk 0 announces the total size
 * and later chunks are bare bytes, with ChunkCount giving the number of indexes to send.
 * EncodeResponseChunk writes the wire bytes itself so that the payload is shared with the message
 * instead of copied. On receipt, MessageAssembler counts bytes against the announced size; after
 * kComplete, TakeChunks or Take hands the message over and readies it for the next Start.
 * ParseChunks can then parse the parts without joining them.
 */
#include "grpc-tunnel/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

namespace robotagent::grpctunnel::wire {

tunnelpb::ServerToClient HeadersFrame(int64_t id, const Metadata& headers) {
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(id);
  *frame.mutable_response_headers() = toProto(headers);
  return frame;
}

// A null trailers or status leaves that field unset, which the receiver can tell apart from one
// that is present but empty.
tunnelpb::ServerToClient CloseFrame(int64_t id, const Metadata* trailers,
                                    const google::rpc::Status* status) {
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(id);
  auto* close = frame.mutable_close_stream();
  if (trailers != nullptr) *close->mutable_response_trailers() = toProto(*trailers);
  if (status != nullptr) *close->mutable_status() = *status;
  return frame;
}

tunnelpb::ClientToServer NewStreamFrame(int64_t id, const std::string& method,
                                        const Metadata* headers) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_new_stream()->set_method_name(method);
  if (headers != nullptr)
    *frame.mutable_new_stream()->mutable_request_headers() = toProto(*headers);
  return frame;
}

tunnelpb::ClientToServer HalfCloseFrame(int64_t id) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  // Calling the mutable accessor is what marks the field as present; without it the frame would
  // carry nothing but the stream id.
  frame.mutable_half_close();
  return frame;
}

tunnelpb::ClientToServer CancelFrame(int64_t id) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_cancel();
  return frame;
}

// Rounds up, so with a chunk of 4, 8 bytes take 2 chunks and 9 take 3. An empty message still
// takes one, because its first frame has to announce size 0. The chunk size must not be zero.
size_t ChunkCount(size_t size, size_t chunk) { return size == 0 ? 1 : (size + chunk - 1) / chunk; }

namespace {

std::string_view Chunk(std::string_view message, size_t chunk, size_t index) {
  // substr throws when the offset lies past the end, so the offset is clamped and an index too far
  // yields an empty view. For 10 bytes in chunks of 4, index 2 starts at 8 and gives the last 2.
  size_t offset = std::min(message.size(), index * chunk);
  return message.substr(offset, chunk);
}

// Both directions cut messages alike; only the frame's fields differ.
template <class Frame, class StartField, class MoreField>
void FillChunk(Frame* frame, int64_t id, std::string_view message, size_t chunk, size_t index,
               StartField start_field, MoreField more_field) {
  // The caller may pass the same frame for chunk after chunk; clearing drops the previous chunk's
  // fields.
  frame->Clear();
  frame->set_stream_id(id);
  std::string_view data = Chunk(message, chunk, index);
  if (index == 0) {
    tunnelpb::MessageData* start = start_field(frame);
    // This is the size of the whole message, not of this chunk: MessageAssembler counts up to it.
    start->set_size(static_cast<int32_t>(message.size()));
    start->set_data(data.data(), data.size());
  } else {
    more_field(frame, data);
  }
}

}  // namespace

void FillResponseChunk(tunnelpb::ServerToClient* frame, int64_t id, std::string_view message,
                       size_t chunk, size_t index) {
  FillChunk(
      frame, id, message, chunk, index, [](auto* f) { return f->mutable_response_message(); },
      [](auto* f, std::string_view data) { f->set_more_response_data(data.data(), data.size()); });
}

void FillRequestChunk(tunnelpb::ClientToServer* frame, int64_t id, std::string_view message,
                      size_t chunk, size_t index) {
  FillChunk(
      frame, id, message, chunk, index, [](auto* f) { return f->mutable_request_message(); },
      [](auto* f, std::string_view data) { f->set_more_request_data(data.data(), data.size()); });
}

tunnelpb::ClientToServer WholeRequestFrame(int64_t id, std::string&& message) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  auto* start = frame.mutable_request_message();
  // The size has to be read before the next statement moves the string away.
  start->set_size(static_cast<int32_t>(message.size()));
  start->set_data(std::move(message));
  return frame;
}

std::string OutFrame::Flatten() const {
  std::string bytes = head;
  if (body) bytes.append(*body, offset, length);
  return bytes;
}

OutFrame Encode(const tunnelpb::ServerToClient& frame) {
  OutFrame out;
  // An ordinary frame goes wholly into the head and leaves body unset, which Flatten takes to mean
  // that nothing follows.
  frame.SerializeToString(&out.head);
  return out;
}

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

void AppendVarint(std::string* out, uint64_t value) {
  uint8_t buf[10];  // the longest varint of 64 bits
  uint8_t* end = CodedOutputStream::WriteVarint64ToArray(value, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

void AppendTag(std::string* out, int field, WireFormatLite::WireType type) {
  AppendVarint(out, WireFormatLite::MakeTag(field, type));
}

}  // namespace

// Field numbers of ServerToClient and MessageData, as the schema gives them;
// a test checks these bytes against protobuf's own serialisation.
OutFrame EncodeResponseChunk(int64_t id, std::shared_ptr<const std::string> message, size_t chunk,
                             size_t index) {
  constexpr int kStreamId = tunnelpb::ServerToClient::kStreamIdFieldNumber;
  constexpr int kResponseMessage = tunnelpb::ServerToClient::kResponseMessageFieldNumber;
  constexpr int kMoreResponseData = tunnelpb::ServerToClient::kMoreResponseDataFieldNumber;
  constexpr int kSize = tunnelpb::MessageData::kSizeFieldNumber;
  constexpr int kData = tunnelpb::MessageData::kDataFieldNumber;
  const auto delimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

  OutFrame out;
  out.offset = std::min(message->size(), index * chunk);
  out.length = std::min(chunk, message->size() - out.offset);
  std::string& head = out.head;
  // Only tags, lengths and small integers go into the head; the payload stays in the shared
  // string.
  head.reserve(32);
  // proto3 leaves fields at their default out; a member of a oneof is
  // always written.
  if (id != 0) {
    AppendTag(&head, kStreamId, WireFormatLite::WIRETYPE_VARINT);
    AppendVarint(&head, static_cast<uint64_t>(id));
  }
  if (index == 0) {
    const auto size = static_cast<int32_t>(message->size());
    std::string inner;
    if (size != 0) {
      AppendTag(&inner, kSize, WireFormatLite::WIRETYPE_VARINT);
      // int32 is written sign-extended to 64 bits.
      AppendVarint(&inner, static_cast<uint64_t>(static_cast<int64_t>(size)));
    }
    size_t inner_size = inner.size();
    if (out.length != 0) {
      std::string data_head;
      AppendTag(&data_head, kData, delimited);
      AppendVarint(&data_head, out.length);
      inner += data_head;
      // The enclosing length must also count the payload, which is not in inner but follows the
      // head on the wire. With one-byte tags, a 5-byte message cut at 4 gives 4 bytes of inner and
      // an inner_size of 8.
      inner_size = inner.size() + out.length;
    }
    AppendTag(&head, kResponseMessage, delimited);
    AppendVarint(&head, inner_size);
    head += inner;
  } else {
    AppendTag(&head, kMoreResponseData, delimited);
    AppendVarint(&head, out.length);
  }
  // Moved last, since the sizes above are read through the pointer. The frame shares ownership, so
  // the bytes outlive the caller's own reference; an empty chunk holds none.
  if (out.length != 0) out.body = std::move(message);
  return out;
}

// A start is refused until the previous message has been taken, even a complete one, and the
// refusal leaves that message untouched. Size 0 with no data is complete at once; a negative size
// gives kTooMuchData.
MessageAssembler::Result MessageAssembler::Start(int32_t size, std::string&& data) {
  if (started_) return Result::kRedundantStart;
  started_ = true;
  expected_ = size;
  received_ = data.size();
  chunks_.clear();
  if (!data.empty()) chunks_.push_back(std::move(data));
  return Check();
}

MessageAssembler::Result MessageAssembler::More(std::string_view data) {
  return More(std::string(data));
}

MessageAssembler::Result MessageAssembler::More(std::string&& data) {
  if (!started_) return Result::kNoStart;
  // Checked before the bytes are kept, so a stream of continuations cannot
  // grow the message past its announced size.
  if (static_cast<int64_t>(received_ + data.size()) > expected_) return Result::kTooMuchData;
  // A refused chunk never gets here, so the state stays as it was: with 10 bytes announced and 8
  // held, 3 more are turned down and the count remains 8.
  received_ += data.size();
  if (!data.empty()) chunks_.push_back(std::move(data));
  return Check();
}

MessageAssembler::Result MessageAssembler::Check() {
  // Compared as signed, so that a negative announced size is not read as a huge unsigned one.
  const auto received = static_cast<int64_t>(received_);
  if (received > expected_) return Result::kTooMuchData;
  if (received < expected_) return Result::kIncomplete;
  return Result::kComplete;
}

MessageChunks MessageAssembler::TakeChunks() {
  // The count is copied out before the reset below, which is what lets the next Start succeed.
  MessageChunks message{std::move(chunks_), received_};
  chunks_ = {};
  started_ = false;
  expected_ = 0;
  received_ = 0;
  return message;
}

std::string MessageAssembler::Take() { return Join(TakeChunks()); }

std::string Join(MessageChunks message) {
  // A message that came in one part is moved out without copying its bytes.
  if (message.parts.size() == 1) return std::move(message.parts.front());
  std::string joined;
  joined.reserve(message.size);
  for (const std::string& part : message.parts) joined += part;
  return joined;
}

namespace {

// Reads the parts of a message in order and frees each part as soon as the
// parser has moved past it (a ZeroCopyInputStream buffer need only live
// until the next call), so parsing a large message never holds it twice.
class ConsumingPartsStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // Keeps a reference and empties the caller's strings as it reads, so the vector must outlive the
  // stream and its contents are spent afterwards.
  explicit ConsumingPartsStream(std::vector<std::string>& parts) : parts_(parts) {}

  bool Next(const void** data, int* size) override {
    if (backed_up_ > 0) {
      // index_ is already one past the part being read. If 4 bytes of a 10-byte part were backed
      // up, bytes 6 to 9 are handed out again.
      const std::string& part = parts_[index_ - 1];
      *data = part.data() + part.size() - backed_up_;
      *size = backed_up_;
      position_ += backed_up_;
      backed_up_ = 0;
      return true;
    }
    // Swapping with a temporary releases the memory, whereas clear() would usually keep the
    // capacity.
    if (index_ > 0) std::string().swap(parts_[index_ - 1]);
    if (index_ == parts_.size()) return false;
    const std::string& part = parts_[index_++];
    *data = part.data();
    *size = static_cast<int>(part.size());
    position_ += static_cast<int64_t>(part.size());
    return true;
  }
  void BackUp(int count) override {
    backed_up_ = count;
    // Returned bytes no longer count as consumed, and Next adds them again when it hands them out.
    position_ -= count;
  }
  bool Skip(int count) override {
    const void* data;
    int size;
    while (count > 0) {
      if (!Next(&data, &size)) return false;
      if (size > count) {
        // Skipping 7 over two parts of 5 takes the first whole, then returns 3 bytes of the
        // second.
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }
  int64_t ByteCount() const override { return position_; }

 private:
  std::vector<std::string>& parts_;
  size_t index_ = 0;
  int backed_up_ = 0;
  int64_t position_ = 0;
};

}  // namespace

// Takes the message by value because parsing several parts destroys them; a lone part is already
// contiguous and is parsed directly.
bool ParseChunks(MessageChunks message, google::protobuf::MessageLite* into) {
  if (message.parts.size() <= 1) {
    return into->ParseFromString(message.parts.empty() ? std::string() : message.parts.front());
  }
  ConsumingPartsStream stream(message.parts);
  return into->ParseFromZeroCopyStream(&stream);
}

// Code 0 becomes a plain OK, dropping any message or details. Codes 1 to 16 are kept, and others,
// such as 17 or a negative one, become UNKNOWN.
grpc::Status StatusFromProto(const google::rpc::Status& status) {
  if (status.code() == 0) return grpc::Status::OK;
  const bool defined = status.code() > 0 && status.code() <= grpc::StatusCode::UNAUTHENTICATED;
  const grpc::StatusCode code =
      defined ? static_cast<grpc::StatusCode>(status.code()) : grpc::StatusCode::UNKNOWN;
  std::string details;
  if (status.details_size() > 0) {
    // The details are the whole status, whose code readers compare with
    // grpc-status: they say the same.
    google::rpc::Status same = status;
    same.set_code(code);
    details = same.SerializeAsString();
  }
  return grpc::Status(code, status.message(), details);
}

google::rpc::Status StatusToProto(const grpc::Status& status) {
  google::rpc::Status out;
  if (status.ok()) return out;
  // Parsing replaces the whole of out, so it must come before the setters; the code and message of
  // the grpc::Status then win over those inside the details.
  if (!status.error_details().empty()) out.ParseFromString(status.error_details());
  out.set_code(static_cast<int>(status.error_code()));
  out.set_message(status.error_message());
  return out;
}

}  // namespace robotagent::grpctunnel::wire
