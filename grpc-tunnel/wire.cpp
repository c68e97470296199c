#include "grpc-tunnel/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

namespace robotagent::grpctunnel::wire {

tunnelpb::ServerToClient HeadersFrame(int64_t id, const Metadata& headers) {
  tunnelpb::ServerToClient frame;
  frame.set_stream_id(id);
  *frame.mutable_response_headers() = toProto(headers);
  return frame;
}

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
  if (headers != nullptr) *frame.mutable_new_stream()->mutable_request_headers() = toProto(*headers);
  return frame;
}

tunnelpb::ClientToServer HalfCloseFrame(int64_t id) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_half_close();
  return frame;
}

tunnelpb::ClientToServer CancelFrame(int64_t id) {
  tunnelpb::ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_cancel();
  return frame;
}

size_t ChunkCount(size_t size, size_t chunk) {
  return size == 0 ? 1 : (size + chunk - 1) / chunk;
}

namespace {

std::string_view Chunk(std::string_view message, size_t chunk, size_t index) {
  size_t offset = std::min(message.size(), index * chunk);
  return message.substr(offset, chunk);
}

}  // namespace

void FillResponseChunk(tunnelpb::ServerToClient* frame, int64_t id, std::string_view message,
                       size_t chunk, size_t index) {
  frame->Clear();
  frame->set_stream_id(id);
  std::string_view data = Chunk(message, chunk, index);
  if (index == 0) {
    auto* start = frame->mutable_response_message();
    start->set_size(static_cast<int32_t>(message.size()));
    start->set_data(data.data(), data.size());
  } else {
    frame->set_more_response_data(data.data(), data.size());
  }
}

void FillRequestChunk(tunnelpb::ClientToServer* frame, int64_t id, std::string_view message,
                      size_t chunk, size_t index) {
  frame->Clear();
  frame->set_stream_id(id);
  std::string_view data = Chunk(message, chunk, index);
  if (index == 0) {
    auto* start = frame->mutable_request_message();
    start->set_size(static_cast<int32_t>(message.size()));
    start->set_data(data.data(), data.size());
  } else {
    frame->set_more_request_data(data.data(), data.size());
  }
}

std::string OutFrame::Flatten() const {
  std::string bytes = head;
  if (body) bytes.append(*body, offset, length);
  return bytes;
}

OutFrame Encode(const tunnelpb::ServerToClient& frame) {
  OutFrame out;
  frame.SerializeToString(&out.head);
  return out;
}

namespace {

using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;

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
      inner_size = inner.size() + out.length;
    }
    AppendTag(&head, kResponseMessage, delimited);
    AppendVarint(&head, inner_size);
    head += inner;
  } else {
    AppendTag(&head, kMoreResponseData, delimited);
    AppendVarint(&head, out.length);
  }
  if (out.length != 0) out.body = std::move(message);
  return out;
}

MessageAssembler::Result MessageAssembler::Start(int32_t size, std::string&& data) {
  if (started_) return Result::kRedundantStart;
  started_ = true;
  expected_ = size;
  buffer_ = std::move(data);
  return Check();
}

MessageAssembler::Result MessageAssembler::More(std::string_view data) {
  if (!started_) return Result::kNoStart;
  if (static_cast<int64_t>(buffer_.size() + data.size()) > expected_) return Result::kTooMuchData;
  if (buffer_.capacity() < static_cast<size_t>(expected_)) {
    // Room for the rest at once, within reason: a size claim alone must not
    // make the robot allocate gigabytes before the bytes arrive.
    buffer_.reserve(std::min<size_t>(static_cast<size_t>(expected_),
                                     std::max<size_t>(2 * buffer_.size(), size_t{1} << 20)));
  }
  buffer_.append(data);
  return Check();
}

MessageAssembler::Result MessageAssembler::Check() {
  const auto received = static_cast<int64_t>(buffer_.size());
  if (received > expected_) return Result::kTooMuchData;
  if (received < expected_) return Result::kIncomplete;
  return Result::kComplete;
}

std::string MessageAssembler::Take() {
  std::string message = std::move(buffer_);
  buffer_ = std::string();
  started_ = false;
  expected_ = 0;
  return message;
}

grpc::Status StatusFromProto(const google::rpc::Status& status) {
  if (status.code() == 0) return grpc::Status::OK;
  std::string details;
  if (status.details_size() > 0) details = status.SerializeAsString();
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message(), details);
}

google::rpc::Status StatusToProto(const grpc::Status& status) {
  google::rpc::Status out;
  if (status.ok()) return out;
  if (!status.error_details().empty()) out.ParseFromString(status.error_details());
  out.set_code(static_cast<int>(status.error_code()));
  out.set_message(status.error_message());
  return out;
}

}  // namespace robotagent::grpctunnel::wire
