// The reverse tunnel served end to end, driven frame by frame from the
// cloud's side. Every case runs over an in-memory tunnel; builds with
// ROBOT_AGENT_TUNNEL_GRPC_TESTS also run each case over a real TLS gRPC
// connection on loopback.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <thread>
#include <tuple>

#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/task_runner.h"
#include "grpc-tunnel/testing/cloud_end.h"
#include "grpc-tunnel/testing/memory_tunnel.h"
#include "grpc-tunnel/testing/test_service.h"

namespace robotagent::grpctunnel {
namespace {

using testing::CloudEnd;
using testing::kBidi;
using testing::kClientStream;
using testing::kServerStream;
using testing::kUnary;
using testing::Probe;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;

// These strings are the fixture's parameter, so each must be a name MakeTransport accepts. They
// also become the suffix of the test names, where gtest allows only letters, digits and
// underscores.
std::vector<std::string> TransportNames() {
#ifdef ROBOT_AGENT_TUNNEL_GRPC_TESTS
  return {"memory", "grpc"};
#else
  return {"memory"};
#endif
}

// An unknown name, or "grpc" in a build without the macro, gives null, which SetUp turns into a
// fatal failure.
std::unique_ptr<testing::Transport> MakeTransport(const std::string& name) {
#ifdef ROBOT_AGENT_TUNNEL_GRPC_TESTS
  if (name == "grpc") return testing::MakeGrpcTransport();
#endif
  return name == "memory" ? testing::MakeMemoryTransport() : nullptr;
}

// Upper bound for something that must happen. A passing wait returns as soon as the event comes,
// so a larger value slows only failing runs.
constexpr auto kWait = std::chrono::seconds(5);
// Spent in full wherever a test expects silence, so it adds to the time of passing runs. Too short
// a value would let a late frame go unnoticed rather than fail the test.
constexpr auto kQuiet = std::chrono::milliseconds(200);

ClientToServer NewStream(int64_t id, const std::string& method, Metadata md = {}) {
  ClientToServer f;
  f.set_stream_id(id);
  f.mutable_new_stream()->set_method_name(method);
  // With no metadata the field stays unset, so most calls here also cover a new_stream without
  // request headers.
  if (!md.empty()) *f.mutable_new_stream()->mutable_request_headers() = toProto(md);
  return f;
}
// `size` is the length announced for the whole message and is not tied to `data`, so a test can
// announce more, less or a negative number. Start(id, 10, "12345") leaves five bytes outstanding.
ClientToServer Start(int64_t id, int32_t size, const std::string& data) {
  ClientToServer f;
  f.set_stream_id(id);
  f.mutable_request_message()->set_size(size);
  f.mutable_request_message()->set_data(data);
  return f;
}
ClientToServer More(int64_t id, const std::string& data) {
  ClientToServer f;
  f.set_stream_id(id);
  f.set_more_request_data(data);
  return f;
}
ClientToServer HalfClose(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  // The mutable accessor is called for its side effect: it selects this kind in the frame, though
  // the message inside stays empty. Cancel does the same.
  f.mutable_half_close();
  return f;
}
ClientToServer Cancel(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  f.mutable_cancel();
  return f;
}
// Sets only the ID, so the frame reaches the robot with no kind selected.
ClientToServer NoKind(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  return f;
}

// One tag byte, the length as a varint, then the payload: "hi" takes 4 bytes. An empty value is a
// proto3 default and is left out, so it encodes to zero bytes.
std::string Encoded(const std::string& value) {
  google::protobuf::BytesValue msg;
  msg.set_value(value);
  return msg.SerializeAsString();
}

// A BytesValue whose encoding is exactly n bytes long (n == 0 or n >= 3).
std::string EncodedOfSize(size_t n) {
  if (n == 0) return "";
  // Starts with a payload that is too long by the tag and length bytes and shrinks it until the
  // total fits. For n = 16384 it tries 16384, 16383 and 16382 and stops at 16381, whose length
  // needs two varint bytes: 1 + 2 + 16381.
  for (size_t payload = n; payload > 0; --payload) {
    std::string e = Encoded(std::string(payload, 'x'));
    if (e.size() == n) return e;
  }
  // Reached when no payload fits: 1 and 2, and sizes where the length varint grows. For 130, a
  // payload of 127 gives 129 bytes and one of 128 gives 131. Callers must check the size they got.
  return "";
}

// Sends one whole request message in frames of at most `chunk` bytes.
void SendRequest(CloudEnd& cloud, int64_t id, const std::string& bytes, size_t chunk = SIZE_MAX) {
  // An empty message still sends its envelope, with size 0 and no data; that frame alone is the
  // whole message.
  size_t first = std::min(chunk, bytes.size());
  cloud.Send(Start(id, static_cast<int32_t>(bytes.size()), bytes.substr(0, first)));
  // `chunk` must not be zero, or the offset would never advance. Seven bytes in chunks of 3 travel
  // as 3, 3 and 1. With the default chunk the envelope holds everything and the loop is not
  // entered, so the addition cannot overflow.
  for (size_t off = first; off < bytes.size(); off += chunk)
    cloud.Send(More(id, bytes.substr(off, chunk)));
}

// What the robot sent for one call, reassembled.
struct CallResult {
  bool closed = false;
  bool headers_seen = false;
  int header_frames = 0;
  // The last headers frame replaces earlier ones, so tests check header_frames as well to know
  // there was only one.
  Metadata headers;
  std::vector<std::string> messages;
  std::vector<std::vector<size_t>> chunk_sizes;  // per message, the data size of each frame
  // Tells missing trailers from empty ones: a refused call's close has none, while a call that was
  // opened closes with a trailers field even when it is empty.
  bool has_trailers = false;
  Metadata trailers;
  bool has_status = false;
  google::rpc::Status status;
  std::vector<std::string> order;  // frame kinds in arrival order
};

// Success is a close without any status, not a status with code OK, and its trailers field is
// present even when there is nothing in it.
void ExpectOk(const CallResult& r) {
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.has_status) << r.status.DebugString();
  EXPECT_TRUE(r.has_trailers);
}

// Leaves trailers to the caller, because a refused call has none and a failed one does.
void ExpectStatus(const CallResult& r, grpc::StatusCode code, const std::string& message) {
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.has_status);
  EXPECT_EQ(r.status.code(), code);
  EXPECT_EQ(r.status.message(), message);
}

// Serve runs on a thread of its own while the test body plays the cloud, sending and reading
// frames through cloud_. Frames are read on the test's thread only, so pending_ needs no lock.
class TunnelTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The probe is reached through a static accessor and outlives the fixture, so notes and a
    // release left by the previous test must be cleared before any handler runs.
    Probe::Get().Reset();
    transport_ = MakeTransport(GetParam());
    // A fatal failure here skips the test body, but gtest still calls TearDown, which is why that
    // checks cloud_ and serve_ before using them.
    ASSERT_NE(transport_, nullptr);
    server_ = NewReverseTunnelServer(transport_->client());
    // Must come before StartServe: the registry is only read once serving has begun.
    server_->RegisterService(&testing::kTestServiceDesc,
                             std::make_shared<testing::TestServiceServer>());
    // Accept waits for the tunnel that Serve opens, so Serve has to be running first.
    StartServe();
    cloud_ = transport_->Accept(kWait);
    ASSERT_NE(cloud_, nullptr);
  }

  void StartServe() {
    // CallContextCarriesMetadataAndMethod reads this value back through a handler, as the tunnel's
    // own metadata.
    auto ctx = Context::Background()->WithOutgoingMetadata({{"robotname", {"robot-7"}}});
    serve_ = std::async(std::launch::async, [this, ctx] { return server_->Serve(ctx); });
  }

  void TearDown() override {
    // Comes first, since a handler still blocked on the probe would keep its task alive and fail
    // the wait for idle tasks below.
    Probe::Get().Release();
    // Serve returns only once the tunnel ends. Some tests have ended it already, so this can be a
    // second End on the same tunnel.
    if (cloud_) cloud_->End(Error());
    // The future is no longer valid when the test took the result through ServeResultOf.
    if (serve_.valid()) {
      ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready) << "Serve did not return";
    }
    // A call's task may outlive Serve, so Serve's return is not enough: a handler still running
    // could write notes into the next test's probe.
    EXPECT_TRUE(WaitForIdleTasks(kWait)) << "call tasks still running";
    cloud_.reset();
    transport_.reset();
  }

  // Takes the result out of the future, so it can be called once per test. After a timeout it
  // records a failure, and get() then still blocks until Serve returns.
  ServeResult ServeResultOf() {
    EXPECT_EQ(serve_.wait_for(kWait), std::future_status::ready);
    return serve_.get();
  }

  // Reads frames until the call `id` is closed; frames of other calls are
  // kept for their own Collect.
  CallResult Collect(int64_t id) {
    // Indexing creates an empty entry when nothing was kept for this call. The erase below removes
    // it again, or ExpectNothingFrom would take it for a frame received.
    CallResult r = std::move(pending_[id]);
    pending_.erase(id);
    // When another call's Collect already read this call's close, the result is complete and
    // nothing is read from the tunnel.
    while (!r.closed) {
      // The limit applies to each frame, not to the whole call.
      auto frame = cloud_->Recv(kWait);
      if (!frame) {
        ADD_FAILURE() << "no close_stream for stream " << id;
        return r;
      }
      // A frame for another ID creates its entry in pending_; the mere existence of that entry is
      // what ExpectNothingFrom checks.
      CallResult& target = frame->stream_id() == id ? r : pending_[frame->stream_id()];
      Apply(target, *frame);
    }
    return r;
  }

  static void Apply(CallResult& r, const ServerToClient& f) {
    switch (f.frame_case()) {
      case ServerToClient::kResponseHeaders:
        r.order.push_back("headers");
        r.headers_seen = true;
        ++r.header_frames;
        r.headers = fromProto(&f.response_headers());
        break;
      case ServerToClient::kResponseMessage:
        r.order.push_back("message");
        r.messages.push_back(f.response_message().data());
        // Opens a new list for this message, and each continuation appends to it: a 40000-byte
        // response ends up as 16384, 16384, 7232.
        r.chunk_sizes.push_back({f.response_message().data().size()});
        // Only the sign of the announced size is checked here; tests check the length by comparing
        // the reassembled bytes.
        EXPECT_GE(f.response_message().size(), 0);
        break;
      case ServerToClient::kMoreResponseData:
        r.order.push_back("more");
        // back() on an empty vector is undefined, so a continuation without a message is reported
        // and skipped.
        if (r.messages.empty()) {
          ADD_FAILURE() << "more_response_data before response_message";
          break;
        }
        r.messages.back() += f.more_response_data();
        r.chunk_sizes.back().push_back(f.more_response_data().size());
        break;
      case ServerToClient::kCloseStream:
        r.order.push_back("close");
        r.closed = true;
        r.has_trailers = f.close_stream().has_response_trailers();
        // The accessor would return an empty default message for a missing field; the null keeps
        // absence explicit, and has_trailers records it.
        r.trailers = fromProto(f.close_stream().has_response_trailers()
                                   ? &f.close_stream().response_trailers()
                                   : nullptr);
        r.has_status = f.close_stream().has_status();
        r.status = f.close_stream().status();
        break;
      default:
        ADD_FAILURE() << "frame of no kind from the robot";
    }
  }

  // Proves that the calls `ids` sent nothing more without waiting for a
  // quiet spell: every frame the robot sends leaves through one queue in
  // order, so a frame those calls queued before now comes before the close
  // of a marker call made now.
  void ExpectNothingFrom(std::initializer_list<int64_t> ids) {
    // Must differ from every ID a test has open. The marker call is closed by the time Echo
    // returns, so one test can use it repeatedly.
    constexpr int64_t kMarker = 424242;
    ExpectOk(Echo(kMarker, Encoded("marker")));
    for (int64_t id : ids) {
      // Frames kept earlier count too, so a test must have collected everything these calls were
      // allowed to send before it asks.
      EXPECT_EQ(pending_.count(id), 0u) << "stream " << id << " sent more frames";
    }
  }

  // Fails on a frame of any call, and does not look at frames already kept in pending_.
  void ExpectNothingFor(std::chrono::milliseconds quiet) {
    auto frame = cloud_->Recv(quiet);
    // The streamed text is evaluated only when the check fails, that is when there is a frame, so
    // the empty optional is not dereferenced.
    EXPECT_FALSE(frame.has_value()) << "unexpected frame: " << frame->DebugString();
  }

  // A unary call whose response must echo `request`.
  CallResult Echo(int64_t id, const std::string& request, size_t chunk = SIZE_MAX) {
    cloud_->Send(NewStream(id, kUnary));
    SendRequest(*cloud_, id, request, chunk);
    cloud_->Send(HalfClose(id));
    return Collect(id);
  }

  std::unique_ptr<testing::Transport> transport_;
  std::shared_ptr<ReverseTunnelServer> server_;
  // Declared after server_ and so destroyed before it: the destructor of a std::async future waits
  // for its thread, which still uses the server.
  std::future<ServeResult> serve_;
  std::unique_ptr<CloudEnd> cloud_;
  std::map<int64_t, CallResult> pending_;
};

TEST_P(TunnelTest, ResponsesAreChunkedAt16KiB) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // Sizes are of the encoded message. An empty one still takes one frame with no data, 16384 fits
  // exactly, one byte more needs a second frame, and 40000 is 2 * 16384 + 7232.
  const Case cases[] = {
      {0, {0}}, {3, {3}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string request = EncodedOfSize(c.size);
    // Stops the case when EncodedOfSize found no payload and returned an empty string.
    ASSERT_EQ(request.size(), c.size);
    // Requests travel whole and split in many frames.
    for (size_t split : {SIZE_MAX, size_t{1000}}) {
      // With a split of 1000, a 16385-byte request travels in 17 frames, yet the response must
      // still come as 16384 and 1: response chunks do not follow request frames.
      CallResult r = Echo(id++, request, split);
      ExpectOk(r);
      EXPECT_EQ(r.header_frames, 1);
      EXPECT_TRUE(r.headers.empty());
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0], request);
      EXPECT_EQ(r.chunk_sizes[0], c.chunks);
      EXPECT_TRUE(r.trailers.empty());
      EXPECT_EQ(r.order.front(), "headers");
      EXPECT_EQ(r.order.back(), "close");
    }
  }
}

TEST_P(TunnelTest, RefusedCallsGetOnlyAStatus) {
  struct Case {
    std::string method;
    grpc::StatusCode code;
    std::string message;
  };
  // Exactly one leading slash is dropped before the name is checked. So "" and "/" both leave an
  // empty name, and the message starts with a space, while "//test.TestService/Unary" keeps one
  // slash and names a service nobody registered.
  const Case cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, " is not a well-formed method name"},
      {"/", grpc::StatusCode::INVALID_ARGUMENT, " is not a well-formed method name"},
      {"test.TestService", grpc::StatusCode::INVALID_ARGUMENT,
       "test.TestService is not a well-formed method name"},
      {"/test.TestService", grpc::StatusCode::INVALID_ARGUMENT,
       "test.TestService is not a well-formed method name"},
      {"/test.TestService/Nope", grpc::StatusCode::UNIMPLEMENTED,
       "test.TestService/Nope not implemented"},
      {"/no.Such/Unary", grpc::StatusCode::UNIMPLEMENTED, "no.Such/Unary not implemented"},
      {"/test.TestService/Unary/extra", grpc::StatusCode::UNIMPLEMENTED,
       "test.TestService/Unary/extra not implemented"},
      {"//test.TestService/Unary", grpc::StatusCode::UNIMPLEMENTED,
       "/test.TestService/Unary not implemented"},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    cloud_->Send(NewStream(id, c.method));
    // The refusal comes in answer to new_stream alone; no request or half-close is sent.
    CallResult r = Collect(id);
    ExpectStatus(r, c.code, c.message);
    EXPECT_FALSE(r.headers_seen);
    EXPECT_FALSE(r.has_trailers);
    ++id;
  }
  // The tunnel goes on.
  ExpectOk(Echo(id, Encoded("still here")));
}

TEST_P(TunnelTest, MethodNameWithoutLeadingSlashAndAnyStreamId) {
  // An ID is only a key: zero, negative values and both ends of the range work, in no particular
  // order. The minimum is written as a subtraction because its positive part does not fit in a
  // long long literal.
  const int64_t ids[] = {0, -1, -9223372036854775807LL - 1, 9223372036854775807LL, 42};
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    cloud_->Send(NewStream(id, "test.TestService/Unary"));
    SendRequest(*cloud_, id, Encoded("hi"));
    cloud_->Send(HalfClose(id));
    CallResult r = Collect(id);
    ExpectOk(r);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], Encoded("hi"));
  }
}

TEST_P(TunnelTest, FrameRuleViolationsFailTheCall) {
  struct Case {
    std::string name;
    const char* method;
    std::vector<ClientToServer> frames;
    std::string message;
  };
  // One ID serves every case, because the violation closes the call and frees it.
  const int64_t id = 5;
  // Sizes decide which rule is broken. A size of 10 with 5 bytes leaves the message open, so a
  // second envelope is redundant; a size of 0 completes it at once, so the next envelope is a
  // second request. 5 + 6 bytes exceed 10, and even no data exceeds -1.
  const std::vector<Case> cases = {
      {"continuation first",
       kUnary,
       {More(id, "x")},
       "never received envelope for request message"},
      {"second envelope",
       kUnary,
       {Start(id, 10, "12345"), Start(id, 10, "12345")},
       "received redundant request message envelope"},
      {"too much in envelope",
       kUnary,
       {Start(id, 10, "123456789012")},
       "received more data than indicated by request message envelope"},
      {"continuation overshoots",
       kUnary,
       {Start(id, 10, "12345"), More(id, "123456")},
       "received more data than indicated by request message envelope"},
      {"negative size",
       kUnary,
       {Start(id, -1, "")},
       "received more data than indicated by request message envelope"},
      {"frame of no kind", kUnary, {NoKind(id)}, "unrecognized frame type: <nil>"},
      {"two requests for unary",
       kUnary,
       {Start(id, 0, ""), Start(id, 0, ""), HalfClose(id)},
       "Already received request for non-client-stream method test.TestService/Unary"},
      {"two requests for server stream",
       kServerStream,
       {Start(id, 0, ""), Start(id, 0, "")},
       "Already received request for non-client-stream method test.TestService/ServerStream"},
      {"violation in client stream",
       kClientStream,
       {Start(id, 0, ""), NoKind(id)},
       "unrecognized frame type: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Send(NewStream(id, c.method));
    // Frames behind the violation, such as the half-close of "two requests for unary", must not
    // change the outcome.
    for (const auto& f : c.frames) cloud_->Send(f);
    CallResult r = Collect(id);
    ExpectStatus(r, grpc::StatusCode::INVALID_ARGUMENT, c.message);
    // Unlike a refused call, this one was opened, so its headers frame goes out before the close.
    EXPECT_EQ(r.header_frames, 1);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.has_trailers);
  }
}

TEST_P(TunnelTest, UnaryRequestWaitsForHalfClose) {
  cloud_->Send(NewStream(1, kUnary));
  SendRequest(*cloud_, 1, Encoded("x"));
  // The request is already complete here, so silence shows that the half-close, not the last
  // request byte, starts a unary handler.
  ExpectNothingFor(kQuiet);
  cloud_->Send(HalfClose(1));
  CallResult r = Collect(1);
  ExpectOk(r);
  ASSERT_EQ(r.messages.size(), 1u);
}

TEST_P(TunnelTest, ClientStreamingDeliversEachMessageAndDropsFramesAfterHalfClose) {
  cloud_->Send(NewStream(3, kClientStream));
  SendRequest(*cloud_, 3, Encoded("a"));
  // The encoding is four bytes long, so it travels in two frames of two bytes.
  SendRequest(*cloud_, 3, Encoded("bc"), 2);
  // A message of zero bytes is still a message, and it raises the count in the reply to 3.
  SendRequest(*cloud_, 3, "");
  cloud_->Send(HalfClose(3));
  SendRequest(*cloud_, 3, Encoded("dropped"));
  CallResult r = Collect(3);
  ExpectOk(r);
  ASSERT_EQ(r.messages.size(), 1u);
  // Message count, then the values joined. Had the frames after the half-close been delivered, the
  // count would be 4.
  EXPECT_EQ(r.messages[0], Encoded("3:abc"));
  // The handler tries to send a second response and reports the error it got in a trailer.
  EXPECT_EQ(
      r.trailers["second-send"],
      std::vector<std::string>{
          "rpc error: code = Internal desc = Already sent response for non-server-stream method "
          "test.TestService/ClientStream"});
}

TEST_P(TunnelTest, ServerAndBidiStreaming) {
  cloud_->Send(NewStream(1, kServerStream));
  SendRequest(*cloud_, 1, Encoded("3"));
  cloud_->Send(HalfClose(1));
  CallResult server = Collect(1);
  ExpectOk(server);
  EXPECT_EQ(server.messages,
            (std::vector<std::string>{Encoded("r0"), Encoded("r1"), Encoded("r2")}));

  // Bidi echoes each message as it arrives, before any half-close.
  cloud_->Send(NewStream(2, kBidi));
  for (const char* text : {"one", "two"}) {
    SendRequest(*cloud_, 2, Encoded(text));
    auto frame = cloud_->Recv(kWait);
    // Headers precede only the first message, so the second round reads its echo directly.
    if (frame && frame->has_response_headers()) frame = cloud_->Recv(kWait);
    ASSERT_TRUE(frame.has_value());
    // These frames bypass pending_, so the Collect below sees only what follows them.
    EXPECT_EQ(frame->response_message().data(), Encoded(text));
  }
  cloud_->Send(HalfClose(2));
  ExpectOk(Collect(2));
}

TEST_P(TunnelTest, InterleavedCalls) {
  cloud_->Send(NewStream(10, kUnary));
  cloud_->Send(NewStream(11, kClientStream));
  SendRequest(*cloud_, 11, Encoded("b1"));
  // Sends 2 of the message's 6 bytes. Call 10 stays half assembled while call 11 receives a whole
  // message, so the two must not share reassembly state.
  cloud_->Send(
      Start(10, static_cast<int32_t>(Encoded("aaaa").size()), Encoded("aaaa").substr(0, 2)));
  SendRequest(*cloud_, 11, Encoded("b2"));
  cloud_->Send(More(10, Encoded("aaaa").substr(2)));
  cloud_->Send(HalfClose(11));
  cloud_->Send(HalfClose(10));
  // Call 10's frames may arrive during this wait; they are kept in pending_ for the next Collect.
  CallResult b = Collect(11);
  CallResult a = Collect(10);
  ExpectOk(a);
  ExpectOk(b);
  EXPECT_EQ(a.messages, std::vector<std::string>{Encoded("aaaa")});
  EXPECT_EQ(b.messages, std::vector<std::string>{Encoded("2:b1b2")});
}

TEST_P(TunnelTest, HandlerErrorsBecomeStatuses) {
  struct Case {
    std::string action;
    grpc::StatusCode code;
    std::string message;
  };
  // An error with a status keeps its code, a plain error becomes UNKNOWN, and a thrown exception
  // becomes INTERNAL without ending the tunnel, as the later cases run on it.
  const Case cases[] = {
      {"status", grpc::StatusCode::NOT_FOUND, "no such thing"},
      {"plain", grpc::StatusCode::UNKNOWN, "boom"},
      {"throw", grpc::StatusCode::INTERNAL, "panic"},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    cloud_->Send(NewStream(id, kUnary, {{"action", {c.action}}}));
    SendRequest(*cloud_, id, Encoded("x"));
    cloud_->Send(HalfClose(id));
    CallResult r = Collect(id);
    ExpectStatus(r, c.code, c.message);
    // The headers frame is sent even when the handler fails without setting any.
    EXPECT_EQ(r.order, (std::vector<std::string>{"headers", "close"}));
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.has_trailers);
    if (c.action == "status") {
      ASSERT_EQ(r.status.details_size(), 1);
      google::protobuf::BytesValue detail;
      ASSERT_TRUE(r.status.details(0).UnpackTo(&detail));
      EXPECT_EQ(detail.value(), "detail");
    }
    ++id;
  }
}

TEST_P(TunnelTest, HeadersAndTrailersThroughTheCallContext) {
  cloud_->Send(NewStream(1, kUnary, {{"action", {"headers"}}}));
  SendRequest(*cloud_, 1, Encoded("x"));
  cloud_->Send(HalfClose(1));
  CallResult r = Collect(1);
  ExpectOk(r);
  EXPECT_EQ(r.header_frames, 1);
  // Everything the handler set travels in one frame, and upper-case keys are not folded to lower
  // case.
  EXPECT_EQ(r.headers, (Metadata{{"h1", {"a", "b"}}, {"H-Upper", {"x"}}}));
  EXPECT_EQ(r.trailers, (Metadata{{"t1", {"x"}}}));

  cloud_->Send(NewStream(2, kUnary, {{"action", {"sendheader"}}}));
  SendRequest(*cloud_, 2, Encoded("x"));
  cloud_->Send(HalfClose(2));
  r = Collect(2);
  ExpectOk(r);
  EXPECT_EQ(r.header_frames, 1);
  EXPECT_EQ(r.headers, (Metadata{{"k", {"v"}}}));
  // Once headers are sent, a later SetHeader must fail; the handler passes its error back in this
  // trailer.
  EXPECT_EQ(r.trailers["set-header-error"], std::vector<std::string>{"already sent headers"});
}

TEST_P(TunnelTest, CallContextCarriesMetadataAndMethod) {
  cloud_->Send(NewStream(1, kUnary, {{"action", {"metadata"}}, {"X-Upper-Key", {"v"}}}));
  SendRequest(*cloud_, 1, Encoded("x"));
  cloud_->Send(HalfClose(1));
  CallResult r = Collect(1);
  ExpectOk(r);
  // The expected order is byte order, in which upper-case X sorts before lower-case a.
  EXPECT_EQ(r.trailers["incoming-keys"], (std::vector<std::string>{"X-Upper-Key", "action"}));
  EXPECT_EQ(r.trailers["tunnel-robotname"], std::vector<std::string>{"robot-7"});
  EXPECT_EQ(r.trailers["method"], std::vector<std::string>{"test.TestService/Unary"});
}

TEST_P(TunnelTest, CancelEndsTheCallOnce) {
  // Before and after the request; a cancel for an unknown or ended call
  // does nothing.
  for (bool with_request : {false, true}) {
    SCOPED_TRACE(with_request);
    // Both rounds use ID 1, which works only because the cancel in the first round freed it.
    cloud_->Send(NewStream(1, kUnary));
    if (with_request) SendRequest(*cloud_, 1, Encoded("x"));
    cloud_->Send(Cancel(1));
    CallResult r = Collect(1);
    // A cancelled context ends the call with UNKNOWN, like the plain error in
    // HandlerErrorsBecomeStatuses, not with CANCELLED.
    ExpectStatus(r, grpc::StatusCode::UNKNOWN, "context canceled");
    EXPECT_EQ(r.order, (std::vector<std::string>{"headers", "close"}));
    // A repeated cancel must not produce a second close, and a late half-close must not start the
    // handler.
    cloud_->Send(Cancel(1));
    cloud_->Send(HalfClose(1));
    cloud_->Send(Cancel(999));
    ExpectNothingFrom({1, 999});
  }
}

TEST_P(TunnelTest, CancelCancelsTheHandlerAndNothingFollowsTheClose) {
  // A bidi handler starts at new_stream, without waiting for a request, so the cancel finds it
  // running or about to run.
  cloud_->Send(NewStream(1, kBidi, {{"action", {"after-cancel"}}}));
  cloud_->Send(Cancel(1));
  CallResult r = Collect(1);
  ExpectStatus(r, grpc::StatusCode::UNKNOWN, "context canceled");
  EXPECT_TRUE(r.messages.empty());
  // The handler, blocked in its read, wakes with the call's context ended;
  // what it still sends is refused and never reaches the wire.
  auto notes = Probe::Get().WaitNotes(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "recv: context canceled");
  EXPECT_EQ(notes[1], "send: context canceled");
  EXPECT_EQ(notes[2], "trailer: already finished");
  ExpectNothingFrom({1});
}

TEST_P(TunnelTest, IdReusedAfterCancelIsNotRemovedByTheOldCall) {
  // The handler starts once its request is complete, and blocks.
  cloud_->Send(NewStream(7, kUnary, {{"action", {"block"}}}));
  SendRequest(*cloud_, 7, Encoded("old"));
  cloud_->Send(HalfClose(7));
  cloud_->Send(Cancel(7));
  ExpectStatus(Collect(7), grpc::StatusCode::UNKNOWN, "context canceled");
  // The cloud opens a new call under the freed ID while the old handler
  // still runs; the old handler's own end must leave the new call alone.
  cloud_->Send(NewStream(7, kUnary));
  // The new call is left without a half-close, so it is still live while the old handler finishes.
  SendRequest(*cloud_, 7, Encoded("new"));
  Probe::Get().Release();
  // Waits until the old handler is past its late calls before completing the new request. If its
  // end had removed the entry under ID 7, the half-close below would find no call and Collect
  // would time out.
  auto notes = Probe::Get().WaitNotes(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "decode: context canceled");
  EXPECT_EQ(notes[1], "trailer: already finished");
  cloud_->Send(HalfClose(7));
  CallResult r = Collect(7);
  ExpectOk(r);
  EXPECT_EQ(r.messages, std::vector<std::string>{Encoded("new")});
}

TEST_P(TunnelTest, IdReusedAfterClose) {
  ExpectOk(Echo(9, Encoded("first")));
  // The cloud reuses the ID as soon as it has seen the close, so the robot must free it before
  // that close can arrive; otherwise this new_stream would be a duplicate and end the tunnel.
  CallResult r = Echo(9, Encoded("second"));
  ExpectOk(r);
  EXPECT_EQ(r.messages, std::vector<std::string>{Encoded("second")});
}

TEST_P(TunnelTest, DuplicateLiveIdEndsTheTunnel) {
  cloud_->Send(NewStream(12, kUnary));
  // The first call has no half-close and so is still live. Unlike a refused method name, this ends
  // the tunnel, not just the call.
  cloud_->Send(NewStream(12, kUnary));
  auto [opened, err] = ServeResultOf();
  EXPECT_TRUE(opened);
  EXPECT_EQ(err.Text(), "cannot create stream ID 12: already exists");
}

TEST_P(TunnelTest, FullQueueHoldsTheTunnelUntilTheCallEnds) {
  // The stalled handler never reads: its queue fills, and the receive loop
  // waits on it, so the next call is not served yet.
  cloud_->Send(NewStream(1, kBidi, {{"action", {"stall"}}}));
  SendRequest(*cloud_, 1, Encoded("queued"));
  // The inbox holds one message: "queued" fills it, and the receive loop blocks on this one with
  // call 2's frames unread behind it.
  SendRequest(*cloud_, 1, Encoded("waiting"));
  cloud_->Send(NewStream(2, kUnary));
  SendRequest(*cloud_, 2, Encoded("behind"));
  cloud_->Send(HalfClose(2));
  ExpectNothingFor(kQuiet);
  // The handler ends without reading: finishing the call must release the
  // waiting loop (its frame is dropped) and the tunnel goes on.
  Probe::Get().Release();
  ExpectOk(Collect(1));
  CallResult r = Collect(2);
  ExpectOk(r);
  EXPECT_EQ(r.messages, std::vector<std::string>{Encoded("behind")});
}

TEST_P(TunnelTest, CloudEndsTunnelWhileCallsRun) {
  cloud_->Send(NewStream(1, kBidi, {{"action", {"after-cancel"}}}));
  cloud_->Send(NewStream(2, kUnary, {{"action", {"block"}}}));
  // Make sure both calls are open before the tunnel ends.
  SendRequest(*cloud_, 1, Encoded("ping"));
  // The echo shows that call 1's handler is running. Call 2 was opened before the message that
  // caused the echo, so the receive loop has handled it too. The strings only label a failure.
  for (const char* expected : {"headers", "echo"}) {
    auto frame = cloud_->Recv(kWait);
    ASSERT_TRUE(frame.has_value()) << expected;
  }
  cloud_->End(Error());
  auto [opened, err] = ServeResultOf();
  EXPECT_TRUE(opened);
  // A clean end by the cloud is no error for Serve, even with calls still live.
  EXPECT_FALSE(err) << err.Text();
  // The running handler sees its context end.
  auto notes = Probe::Get().WaitNotes(1);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "recv: context canceled");
  Probe::Get().Release();
}

TEST_P(TunnelTest, GracefulStopRefusesNewCallsAndLetsRunningOnesFinish) {
  cloud_->Send(NewStream(1, kClientStream));
  SendRequest(*cloud_, 1, Encoded("a"));
  // The tunnel is served (its Serve got past registering it) and call 1 is
  // open: a marker call behind it is answered, and call 1 sent nothing.
  ExpectNothingFrom({1});
  auto stopped = std::async(std::launch::async, [this] { server_->GracefulStop(); });
  // Wait until the server is closing (GracefulStop's thread may take a
  // while to run on a loaded machine): new calls are refused.
  CallResult refused;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (int64_t id = 100; id < 100000 && std::chrono::steady_clock::now() < deadline; ++id) {
    cloud_->Send(NewStream(id, kUnary));
    // Until the server is closing, the probe call is accepted and this cancel ends it with
    // UNKNOWN, so the loop tries again. Afterwards new_stream itself is refused and the cancel
    // names an unknown call, which is ignored.
    cloud_->Send(Cancel(id));
    refused = Collect(id);
    if (refused.has_status && refused.status.code() == grpc::StatusCode::UNAVAILABLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ExpectStatus(refused, grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  EXPECT_FALSE(refused.has_trailers);
  // The running call still gets its frames.
  SendRequest(*cloud_, 1, Encoded("b"));
  cloud_->Send(HalfClose(1));
  CallResult r = Collect(1);
  ExpectOk(r);
  EXPECT_EQ(r.messages, std::vector<std::string>{Encoded("2:ab")});
  // All calls are finished by now, yet GracefulStop must keep waiting until the cloud ends the
  // tunnel.
  EXPECT_EQ(stopped.wait_for(kQuiet), std::future_status::timeout)
      << "returned before the tunnel ended";
  cloud_->End(Error());
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  auto [opened, err] = ServeResultOf();
  EXPECT_TRUE(opened);
  EXPECT_FALSE(err);
  // A stopped server stays stopped: a later Serve is refused and reports that no tunnel was
  // opened.
  auto [again_opened, again_err] = server_->Serve(Context::Background());
  EXPECT_FALSE(again_opened);
  EXPECT_EQ(again_err.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(again_err.message(), "server is shutting down");
}

TEST_P(TunnelTest, StopHalfClosesAndNothingIsSentAfterwards) {
  cloud_->Send(NewStream(1, kUnary));
  SendRequest(*cloud_, 1, Encoded("a"));
  // The marker's answer shows that the tunnel is being served and call 1 is open, so Stop has a
  // live tunnel to act on.
  ExpectNothingFrom({1});
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  ASSERT_TRUE(cloud_->WaitRobotClosed(kWait));
  // The response of the call in progress is not sent any more.
  cloud_->Send(HalfClose(1));
  ExpectNothingFor(kQuiet);
  // A second Stop only waits, like the first, for the cloud to end the tunnel.
  auto stopped_again = std::async(std::launch::async, [this] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kQuiet), std::future_status::timeout);
  cloud_->End(Error());
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stopped_again.wait_for(kWait), std::future_status::ready);
  auto [opened, err] = ServeResultOf();
  EXPECT_TRUE(opened);
  EXPECT_FALSE(err) << err.Text();
}

// The cloud's code and message must come out of Serve unchanged, with `opened` still true because
// the failure came after opening.
TEST_P(TunnelTest, CloudErrorEndsServeWithThatError) {
  cloud_->End(Error::Status(grpc::StatusCode::INTERNAL, "cloud broke"));
  auto [opened, err] = ServeResultOf();
  EXPECT_TRUE(opened);
  EXPECT_EQ(err.code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(err.message(), "cloud broke");
}

// A valid ServiceImpl of the wrong type, for the registration check below.
class NotATestService : public ServiceImpl {};

TEST(ReverseTunnelServerTest, RegistrationListsMethodsAndRefusesFaultyOnes) {
  // Runs each death test in a fresh process started from the binary rather than in a plain fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto server = NewReverseTunnelServer(testing::MakeMemoryTransport()->client());
  server->RegisterService(&testing::kTestServiceDesc,
                          std::make_shared<testing::TestServiceServer>());
  auto info = server->GetServiceInfo();
  ASSERT_EQ(info.size(), 1u);
  // Indexing would insert an empty entry for a missing name; the checks below would then fail on
  // it.
  const ServiceInfo& svc = info["test.TestService"];
  EXPECT_EQ(svc.Metadata, "test/test_service.proto");
  std::vector<std::tuple<std::string, bool, bool>> methods;
  for (const auto& m : svc.Methods)
    methods.emplace_back(m.Name, m.IsClientStream, m.IsServerStream);
  EXPECT_EQ(methods,
            (std::vector<std::tuple<std::string, bool, bool>>{{"Unary", false, false},
                                                              {"ClientStream", true, false},
                                                              {"ServerStream", false, true},
                                                              {"Bidi", true, true}}));
  EXPECT_DEATH(server->RegisterService(&testing::kTestServiceDesc,
                                       std::make_shared<testing::TestServiceServer>()),
               "service test.TestService: handler already registered");
  // The service name is already taken here as well, so the expected message also fixes the order:
  // the implementation's type is checked before the name.
  EXPECT_DEATH(
      server->RegisterService(&testing::kTestServiceDesc, std::make_shared<NotATestService>()),
      "service test.TestService: handler of type .*NotATestService does not satisfy "
      ".*TestServiceServer");
}

TEST(ReverseTunnelServerTest, SecondStopDoesNotHalfCloseAgain) {
  auto client = std::make_shared<testing::MemoryTunnelClient>();
  auto server = NewReverseTunnelServer(client);
  // Captures locals by reference. That holds because the future is destroyed before the server,
  // and its destructor waits for the thread.
  auto serve = std::async(std::launch::async, [&] { return server->Serve(Context::Background()); });
  auto tunnel = client->Accept(kWait);
  ASSERT_NE(tunnel, nullptr);
  auto stop = std::async(std::launch::async, [&] { server->Stop(); });
  // The first Stop has half-closed by now, so the second one meets a tunnel that is already being
  // stopped.
  ASSERT_TRUE(tunnel->WaitRobotClosed(kWait));
  auto stop_again = std::async(std::launch::async, [&] { server->Stop(); });
  tunnel->CloudEnd();
  EXPECT_EQ(stop.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stop_again.wait_for(kWait), std::future_status::ready);
  // Read after both Stops have returned, so a half-close by the second would be counted.
  EXPECT_EQ(tunnel->closeSendCalls(), 1);
  EXPECT_EQ(serve.wait_for(kWait), std::future_status::ready);
}

// Opens in-memory tunnels, but holds each OpenReverseTunnel after the
// tunnel is open until the test lets it return: the window between opening
// a tunnel and registering it.
class GatedTunnelClient : public TunnelServiceClient {
 public:
  OpenedTunnel OpenReverseTunnel(const std::shared_ptr<Context>& ctx) override {
    // Opened before the lock is taken, so the test can accept the tunnel while this call is held
    // at the gate.
    auto opened = memory.OpenReverseTunnel(ctx);
    std::unique_lock lock(mu_);
    // The predicate also covers a Release that came before this wait.
    cv_.wait(lock, [this] { return released_; });
    return opened;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot miss it between checking the predicate and going to
    // sleep. The gate never closes again.
    released_ = true;
    cv_.notify_all();
  }
  // Public so that the test can accept the cloud's side while OpenReverseTunnel has not returned.
  testing::MemoryTunnelClient memory;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(ReverseTunnelServerTest, StopWhileOpeningEndsTheOpenedTunnel) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "GracefulStop" : "Stop");
    auto client = std::make_shared<GatedTunnelClient>();
    auto server = NewReverseTunnelServer(client);
    auto serve =
        std::async(std::launch::async, [&] { return server->Serve(Context::Background()); });
    // Returns once the tunnel is open, while Serve cannot get past the gate, so the stop below
    // falls inside the window.
    auto tunnel = client->memory.Accept(kWait);
    ASSERT_NE(tunnel, nullptr);
    // Serve is held between opening and registering: nothing to stop yet.
    if (graceful) {
      // Runs on the test's own thread, before the gate opens: if either stop waited for the tunnel
      // being opened, the test would hang here.
      server->GracefulStop();
    } else {
      server->Stop();
    }
    client->Release();
    ASSERT_EQ(serve.wait_for(kWait), std::future_status::ready);
    auto [opened, err] = serve.get();
    // The result says no tunnel was opened although the client did open one, because the server
    // never came to serve it.
    EXPECT_FALSE(opened);
    EXPECT_EQ(err.code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(err.message(), "server is shutting down");
    // The tunnel Serve opened is ended all the same: half-closed and cancelled.
    EXPECT_TRUE(tunnel->WaitRobotClosed(kWait));
    EXPECT_TRUE(tunnel->CallContext()->Done());
  }
}

TEST(ReverseTunnelServerTest, ServeEndsATunnelTheCloudLeftOpen) {
  auto client = std::make_shared<testing::MemoryTunnelClient>();
  auto server = NewReverseTunnelServer(client);
  server->RegisterService(&testing::kTestServiceDesc,
                          std::make_shared<testing::TestServiceServer>());
  auto serve = std::async(std::launch::async, [&] { return server->Serve(Context::Background()); });
  auto tunnel = client->Accept(kWait);
  ASSERT_NE(tunnel, nullptr);
  // A duplicate live ID ends Serve while the cloud keeps its side open.
  tunnel->CloudSend(NewStream(3, kUnary));
  tunnel->CloudSend(NewStream(3, kUnary));
  // The cloud never ends its side here, so Serve must return on the error alone.
  ASSERT_EQ(serve.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(serve.get().error.Text(), "cannot create stream ID 3: already exists");
  // Serve must cancel the tunnel's context on its way out, or the tunnel would stay open with
  // nobody reading it.
  EXPECT_TRUE(tunnel->CallContext()->Done());
}

// Runs every TEST_P once per transport and uses the transport's name as the suffix, giving names
// that end in /memory instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, TunnelTest, ::testing::ValuesIn(TransportNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace robotagent::grpctunnel
