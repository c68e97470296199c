// The wire layer on its own: the bytes of message chunks, reassembly and its
// checks, and the status of a close.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel::wire {
namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1. The robot's 16384-byte cut is a multiple of 256, so without that term a chunk taken from the
// wrong offset could hold the right bytes and pass.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// Chunks are encoded by hand so they need not be copied; they must be the
// very bytes protobuf writes for the same frame.
TEST(WireTest, ResponseChunksAreTheBytesProtobufWrites) {
  // Encoded as a varint, 1 takes one byte, 300 two and the lowest int64 ten, so a wrong length for
  // the id shows up.
  const int64_t ids[] = {
      0, 1, -1, 300, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  // A varint length grows from one byte to two at 128 and from two to three at 16384. That last
  // size is also kMaxChunk, so its neighbours test the cut as well as the length.
  const size_t sizes[] = {0, 1, 127, 128, 1023, 1024, 16383, 16384, 16385, 40000};
  for (int64_t id : ids) {
    for (size_t size : sizes) {
      auto message = std::make_shared<const std::string>(Pattern(size));
      // The small cut gives long runs of continuations: 40000 bytes make 400 frames at 100 bytes
      // but only 3 at kMaxChunk.
      for (size_t chunk : {kMaxChunk, size_t{100}}) {
        const size_t count = ChunkCount(size, chunk);
        for (size_t index = 0; index < count; ++index) {
          SCOPED_TRACE(testing::Message() << "id " << id << " size " << size << " chunk " << chunk
                                          << " index " << index);
          tunnelpb::ServerToClient expected;
          FillResponseChunk(&expected, id, *message, chunk, index);
          OutFrame frame = EncodeResponseChunk(id, message, chunk, index);
          EXPECT_EQ(frame.Flatten(), expected.SerializeAsString());
          // size() adds up lengths without building the frame, so it is checked apart from the
          // bytes of Flatten().
          EXPECT_EQ(frame.size(), expected.ByteSizeLong());
        }
      }
    }
  }
}

TEST(WireTest, MessagesAreCutIntoChunksThatJoinUp) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // An empty message still has one chunk, of length 0. For 40000 bytes, two full chunks take 32768
  // and leave 7232 for the last.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string message = Pattern(c.size);
    // This must stop the test on a mismatch, because the loop below asks for as many indexes as
    // the case lists and a wrong count could ask for a chunk that does not exist.
    ASSERT_EQ(ChunkCount(c.size, kMaxChunk), c.chunks.size());
    std::string joined;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      tunnelpb::ClientToServer frame;
      FillRequestChunk(&frame, 5, message, kMaxChunk, i);
      EXPECT_EQ(frame.stream_id(), 5);
      if (i == 0) {
        ASSERT_TRUE(frame.has_request_message());
        // The start frame announces the whole message, not its own share: 40000 here, though the
        // frame carries 16384 bytes.
        EXPECT_EQ(frame.request_message().size(), static_cast<int32_t>(c.size));
        joined += frame.request_message().data();
        EXPECT_EQ(frame.request_message().data().size(), c.chunks[i]);
      } else {
        ASSERT_EQ(frame.frame_case(), tunnelpb::ClientToServer::kMoreRequestData);
        joined += frame.more_request_data();
        EXPECT_EQ(frame.more_request_data().size(), c.chunks[i]);
      }
    }
    EXPECT_EQ(joined, message);
    // Sent whole, the message is the same bytes as its one chunk.
    tunnelpb::ClientToServer whole_chunk;
    // The chunk size must be above zero, so the empty message is cut at 1 and still gives a single
    // empty start frame.
    FillRequestChunk(&whole_chunk, 5, message, std::max<size_t>(c.size, 1), 0);
    EXPECT_EQ(WholeRequestFrame(5, std::string(message)).SerializeAsString(),
              whole_chunk.SerializeAsString());
  }
}

TEST(WireTest, AssemblerChecksEveryFrameAgainstTheAnnouncedSize) {
  using Result = MessageAssembler::Result;
  // One step: a start frame (size, data) or a continuation (data only).
  struct Step {
    bool start;
    // Read for start frames only; continuation steps put 0 here.
    int32_t size;
    std::string data;
    Result expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Compared only when the last step completes the message, so the failing cases leave it empty.
    std::string message;  // what Take() returns after the last step
  };
  // In the "in pieces" case an empty continuation is accepted and changes nothing: 2 of 5 bytes
  // are in, and the next 3 complete it. A size of -1 is refused even without data, since zero
  // bytes received already exceed it.
  const Case cases[] = {
      {"whole in the start", {{true, 3, "abc", Result::kComplete}}, "abc"},
      {"empty message", {{true, 0, "", Result::kComplete}}, ""},
      {"in pieces",
       {{true, 5, "ab", Result::kIncomplete},
        {false, 0, "", Result::kIncomplete},
        {false, 0, "cde", Result::kComplete}},
       "abcde"},
      {"continuation first", {{false, 0, "x", Result::kNoStart}}, ""},
      {"second start",
       {{true, 5, "ab", Result::kIncomplete}, {true, 5, "ab", Result::kRedundantStart}},
       ""},
      {"start overshoots", {{true, 2, "abc", Result::kTooMuchData}}, ""},
      {"continuation overshoots",
       {{true, 3, "ab", Result::kIncomplete}, {false, 0, "cd", Result::kTooMuchData}},
       ""},
      {"negative size", {{true, -1, "", Result::kTooMuchData}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageAssembler assembler;
    Result last = Result::kIncomplete;
    for (const Step& step : c.steps) {
      // The cases are const and the assembler takes its bytes by rvalue, so each step works on a
      // copy that can be moved from.
      std::string data = step.data;
      last = step.start ? assembler.Start(step.size, std::move(data))
                        : assembler.More(std::move(data));
      EXPECT_EQ(last, step.expected);
    }
    if (last == Result::kComplete) {
      // Take() is for completed messages only, hence the check on the last result. It must also
      // leave the assembler ready for another start frame.
      EXPECT_EQ(assembler.Take(), c.message);
      EXPECT_FALSE(assembler.InMessage());
    }
  }
}

TEST(WireTest, MessagesParseFromTheirPartsWhereverTheyAreCut) {
  google::protobuf::BytesValue original;
  original.set_value(Pattern(100000));
  const std::string bytes = original.SerializeAsString();
  // The serialised value is 100004 bytes: a one-byte tag, a three-byte length and the data. Cuts
  // of 1 therefore split the length itself across parts, while the last cut puts everything in the
  // start frame and skips the loop below.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{4096}, kMaxChunk, bytes.size()}) {
    SCOPED_TRACE(cut);
    MessageAssembler assembler;
    MessageAssembler::Result result =
        assembler.Start(static_cast<int32_t>(bytes.size()), bytes.substr(0, cut));
    // The start frame took the first `cut` bytes, so continuations begin there. substr shortens
    // the last piece: at 4096 the message comes in 25 parts, the last of 1700 bytes.
    for (size_t offset = cut; offset < bytes.size(); offset += cut) {
      result = assembler.More(bytes.substr(offset, cut));
    }
    ASSERT_EQ(result, MessageAssembler::Result::kComplete);
    MessageChunks chunks = assembler.TakeChunks();
    EXPECT_EQ(chunks.size, bytes.size());
    // ParseChunks consumes the parts it is given, so Join needs its own copy, made before the
    // move.
    MessageChunks copy = chunks;
    google::protobuf::BytesValue parsed;
    ASSERT_TRUE(ParseChunks(std::move(chunks), &parsed));
    EXPECT_EQ(parsed.value(), original.value());
    EXPECT_EQ(Join(std::move(copy)), bytes);
  }
  // Bytes that are no message at all do not parse, in one part or many.
  MessageChunks broken{{"\x0a\xff", "\xff\xff"}, 4};
  google::protobuf::BytesValue parsed;
  // The declared size of 4 matches the two parts of two bytes, so the failure has to come from the
  // content and not from a wrong total.
  EXPECT_FALSE(ParseChunks(std::move(broken), &parsed));
}

TEST(WireTest, AssemblerDoesNotTrustAHugeSizeClaim) {
  MessageAssembler assembler;
  ASSERT_EQ(assembler.Start(std::numeric_limits<int32_t>::max(), "x"),
            MessageAssembler::Result::kIncomplete);
  // Growing by a continuation reserves in steps, not the claimed 2 GiB.
  ASSERT_EQ(assembler.More(std::string("y")), MessageAssembler::Result::kIncomplete);
  // The claim is still reported in full while only 2 bytes have arrived.
  EXPECT_EQ(assembler.Announced(), std::numeric_limits<int32_t>::max());
}

TEST(WireTest, StatusesKeepCodeMessageAndDetails) {
  google::rpc::Status proto;
  proto.set_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  proto.set_message("no such thing");
  google::protobuf::BytesValue detail;
  detail.set_value("detail");
  proto.add_details()->PackFrom(detail);

  grpc::Status status = StatusFromProto(proto);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such thing");
  google::rpc::Status back = StatusToProto(status);
  // Comparing the serialised forms covers code, message and packed detail at once, so a detail
  // lost on the way through grpc::Status would show.
  EXPECT_EQ(back.SerializeAsString(), proto.SerializeAsString());

  EXPECT_TRUE(StatusFromProto(google::rpc::Status()).ok());
  EXPECT_EQ(StatusToProto(grpc::Status::OK).code(), 0);

  // Codes gRPC does not define are UNKNOWN, message kept.
  for (int32_t code : {17, 99, -1, std::numeric_limits<int32_t>::min()}) {
    // Only the code changes between rounds; the message and detail set above stay. 17 is the first
    // value past gRPC's range of 0 to 16.
    proto.set_code(code);
    status = StatusFromProto(proto);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << code;
    EXPECT_EQ(status.error_message(), "no such thing");
  }
}

}  // namespace
}  // namespace robotagent::grpctunnel::wire
