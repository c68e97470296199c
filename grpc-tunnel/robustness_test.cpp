// A broken or hostile cloud against the robot's end: what it can make the
// robot spend is bounded, refusing one call at a time, and a cancel or a
// broken frame never stalls or hangs the tunnel.
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/task_runner.h"
#include "grpc-tunnel/testing/memory_tunnel.h"
#include "grpc-tunnel/testing/test_service.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel {
namespace {

using testing::kBidi;
using testing::kUnary;
using testing::Probe;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;

constexpr auto kWait = std::chrono::seconds(30);

std::string Echoable(size_t payload) {
  google::protobuf::BytesValue msg;
  msg.set_value(std::string(payload, 'p'));
  return msg.SerializeAsString();
}

ClientToServer Request(int64_t id, const std::string& bytes) {
  ClientToServer frame;
  wire::FillRequestChunk(&frame, id, bytes, bytes.size() + 1, 0);
  return frame;
}

// One robot over an in-memory tunnel, with the limits the test chooses.
class RobustnessTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    Probe::Get().Reset();
    options.warn = [this](const std::string& line) {
      std::lock_guard lock(warnings_mu_);
      warnings_.push_back(line);
    };
    server_ = NewReverseTunnelServer(client_, options);
    server_->RegisterService(&testing::kTestServiceDesc,
                             std::make_shared<testing::TestServiceServer>());
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(Context::Background()); });
    tunnel_ = client_->Accept(kWait);
    ASSERT_NE(tunnel_, nullptr);
  }

  void TearDown() override {
    Probe::Get().Release();
    if (tunnel_) tunnel_->CloudEnd();
    if (serve_.valid()) {
      EXPECT_EQ(serve_.wait_for(kWait), std::future_status::ready);
    }
    EXPECT_TRUE(WaitForIdleTasks(kWait));
  }

  void Open(int64_t id, const char* method, Metadata md = {}) {
    tunnel_->CloudSend(wire::NewStreamFrame(id, method, &md));
  }

  // Frames until the close of `id`; other calls' frames are counted.
  ServerToClient CloseOf(int64_t id, int* frames_of_id = nullptr) {
    for (int n = 0; n < 100000; ++n) {
      auto frame = tunnel_->CloudRecv(kWait);
      if (!frame) break;
      if (frame->stream_id() != id) continue;
      if (frame->has_close_stream()) return *frame;
      if (frames_of_id != nullptr) ++*frames_of_id;
    }
    ADD_FAILURE() << "no close for stream " << id;
    return ServerToClient();
  }

  // A unary echo answered in full.
  void ExpectEcho(int64_t id) {
    Open(id, kUnary);
    tunnel_->CloudSend(Request(id, Echoable(10)));
    tunnel_->CloudSend(wire::HalfCloseFrame(id));
    ServerToClient close = CloseOf(id);
    EXPECT_FALSE(close.close_stream().has_status()) << close.DebugString();
  }

  std::vector<std::string> Warnings() {
    std::lock_guard lock(warnings_mu_);
    return warnings_;
  }

  std::shared_ptr<testing::MemoryTunnelClient> client_ =
      std::make_shared<testing::MemoryTunnelClient>();
  std::shared_ptr<ReverseTunnelServer> server_;
  std::future<ServeResult> serve_;
  std::shared_ptr<testing::MemoryTunnel> tunnel_;
  std::mutex warnings_mu_;
  std::vector<std::string> warnings_;
};

void ExpectRefused(const ServerToClient& close, grpc::StatusCode code, const std::string& text) {
  ASSERT_TRUE(close.close_stream().has_status()) << close.DebugString();
  EXPECT_EQ(close.close_stream().status().code(), static_cast<int>(code));
  EXPECT_EQ(close.close_stream().status().message(), text);
}

TEST_F(RobustnessTest, CancelStopsALargeReplyAtOnceAndTheTunnelGoesOn) {
  Start();
  // The cloud reads slowly: the robot's writes wait once 4 frames are unread.
  tunnel_->SetWindow(4);
  const std::string request = Echoable(16 << 20);
  Open(1, kUnary);
  tunnel_->CloudSend(Request(1, request));
  tunnel_->CloudSend(wire::HalfCloseFrame(1));
  auto first = tunnel_->CloudRecv(kWait);
  ASSERT_TRUE(first && first->has_response_headers());
  // The reply is now stuck behind the window. The cancel is taken at once,
  // and a call opened behind it is served, both while the reply still waits.
  tunnel_->CloudSend(wire::CancelFrame(1));
  int frames_of_1 = 0;
  Open(2, kUnary);
  tunnel_->CloudSend(Request(2, Echoable(10)));
  tunnel_->CloudSend(wire::HalfCloseFrame(2));
  ServerToClient close = CloseOf(1, &frames_of_1);
  ExpectRefused(close, grpc::StatusCode::UNKNOWN, "context canceled");
  // Of the 1025 frames of the reply, only those written before the receive
  // loop took the cancel went out: on an idle machine the window, one batch
  // of the send queue and a frame or two (about 20); the bound leaves room
  // for a loaded machine that runs the receive loop late, while the reply
  // sent in full, as before, fails it.
  EXPECT_LT(frames_of_1, 512);
  tunnel_->SetWindow(0);
  EXPECT_FALSE(CloseOf(2).close_stream().has_status());
}

TEST_F(RobustnessTest, ATunnelThatNoLongerMovesIsReportedStuck) {
  Start();
  const auto limit = std::chrono::milliseconds(50);
  EXPECT_FALSE(server_->Stuck(limit)) << "an idle tunnel is healthy";
  // The cloud stops reading: the reply waits to be sent, and no write
  // finishes any more.
  tunnel_->SetWindow(1);
  Open(1, kUnary);
  tunnel_->CloudSend(Request(1, Echoable(1 << 20)));
  tunnel_->CloudSend(wire::HalfCloseFrame(1));
  bool stuck = false;
  for (int i = 0; i < 200 && !stuck; ++i) {
    std::this_thread::sleep_for(limit);
    stuck = server_->Stuck(limit);
  }
  EXPECT_TRUE(stuck);
  // Once the cloud reads again, the tunnel moves.
  tunnel_->SetWindow(0);
  CloseOf(1);
  EXPECT_FALSE(server_->Stuck(std::chrono::seconds(5)));
}

// "The cloud does not read" is a matter of time, not of bytes: a cloud that
// reads slowly gets a reply of twice the soft limit, frame by frame, long
// after the stall limit has passed, while one that stops reading loses the
// tunnel once nothing has been written for the stall limit.
TEST_F(RobustnessTest, OnlyACloudThatStopsReadingEndsTheTunnel) {
  ServerOptions options;
  options.limits.stall_limit = std::chrono::milliseconds(300);
  Start(options);
  tunnel_->SetWindow(4);
  Open(1, kUnary);
  tunnel_->CloudSend(Request(1, Echoable(8 << 20)));
  tunnel_->CloudSend(wire::HalfCloseFrame(1));
  std::optional<ServerToClient> close;
  int frames = 0;
  const auto started = std::chrono::steady_clock::now();
  while (frames < 2000 && !close) {
    auto frame = tunnel_->CloudRecv(kWait);
    ASSERT_TRUE(frame) << "after " << frames << " frames";
    ++frames;
    if (frame->has_close_stream()) close = frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->close_stream().has_status()) << close->DebugString();
  EXPECT_GT(std::chrono::steady_clock::now() - started, options.limits.stall_limit)
      << "the slow reader was not slow: the test shows nothing";

  // Now the cloud stops reading in the middle of a reply.
  tunnel_->SetWindow(1);
  Open(2, kUnary);
  tunnel_->CloudSend(Request(2, Echoable(1 << 20)));
  tunnel_->CloudSend(wire::HalfCloseFrame(2));
  ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready) << "the tunnel did not end";
  ServeResult result = serve_.get();
  EXPECT_EQ(result.error.code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(result.error.message().find("the cloud does not read the tunnel: "), std::string::npos)
      << result.error.Text();
  EXPECT_NE(result.error.message().find("no write has finished for 300 ms"), std::string::npos)
      << result.error.Text();
}

TEST_F(RobustnessTest, CallsBeyondTheLimitAreRefusedAndReportedOnce) {
  ServerOptions options;
  options.limits.max_live_calls = 3;
  Start(options);
  for (int64_t id = 1; id <= 3; ++id) Open(id, kUnary);
  // Open and waiting for their requests: the limit is reached.
  for (int64_t id = 10; id < 15; ++id) {
    Open(id, kUnary);
    ExpectRefused(CloseOf(id), grpc::StatusCode::RESOURCE_EXHAUSTED,
                  "too many calls open on this tunnel (limit 3)");
  }
  EXPECT_EQ(Warnings().size(), 1u) << "refusals are reported at most once per interval";
  // Once a call ends, a new one is served.
  tunnel_->CloudSend(wire::CancelFrame(1));
  CloseOf(1);
  ExpectEcho(20);
}

TEST_F(RobustnessTest, WaitingCallsHoldNoThreadAndStreamsHaveABoundedShare) {
  Start();
  const int threads_before = CurrentTaskRunnerStats().threads;
  // Unary calls waiting for their requests hold no thread at all.
  for (int64_t id = 1; id <= 2000; ++id) Open(id, kUnary);
  ExpectEcho(5000);
  EXPECT_LE(CurrentTaskRunnerStats().threads, threads_before + 1);

  // Each streaming call holds a thread while its handler waits, up to the
  // streams' share of the pool; past it, streams are refused and unary
  // calls still find threads.
  const int64_t share = kMaxThreads - kReservedForShort;
  for (int64_t id = 10000; id < 10000 + share; ++id) Open(id, kBidi, {{"action", {"stall"}}});
  Open(20000, kBidi, {{"action", {"stall"}}});
  ExpectRefused(CloseOf(20000), grpc::StatusCode::RESOURCE_EXHAUSTED,
                "no thread free for another streaming call (at most " + std::to_string(share) +
                    " at once)");
  ExpectEcho(20001);
  EXPECT_LE(CurrentTaskRunnerStats().threads, kMaxThreads);
  Probe::Get().Release();
}

TEST_F(RobustnessTest, RequestsThatDoNotFitTheBudgetAreRefused) {
  ServerOptions options;
  options.limits.max_request_bytes = 1 << 20;
  Start(options);
  struct Case {
    int64_t id;
    int32_t size;
  };
  for (Case c : {Case{1, 2 << 20}, Case{2, INT32_MAX}}) {
    SCOPED_TRACE(c.size);
    Open(c.id, kUnary);
    ClientToServer start;
    start.set_stream_id(c.id);
    start.mutable_request_message()->set_size(c.size);
    start.mutable_request_message()->set_data("x");
    tunnel_->CloudSend(start);
    ServerToClient close = CloseOf(c.id);
    ASSERT_TRUE(close.close_stream().has_status());
    EXPECT_EQ(close.close_stream().status().code(),
              static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  }
  // What the refused calls held is given back.
  Open(3, kUnary);
  tunnel_->CloudSend(Request(3, Echoable(900 << 10)));
  tunnel_->CloudSend(wire::HalfCloseFrame(3));
  EXPECT_FALSE(CloseOf(3).close_stream().has_status());
}

#ifdef ROBOT_AGENT_TUNNEL_GRPC_TESTS
// A cloud that answers a tunnel with bytes that are no frame at all, and
// then holds the call open: it never ends it itself.
class GarbageCloud : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() {
        grpc::Slice garbage(std::string("\xff\xff\xff\xff"));
        bytes_ = grpc::ByteBuffer(&garbage, 1);
        StartWrite(&bytes_);
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        if (ok) StartRead(&in_);
      }
      // Only a cancel from the robot (or the server's shutdown) ends it.
      void OnCancel() override { Finish(grpc::Status::CANCELLED); }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer bytes_;
      grpc::ByteBuffer in_;
    };
    return new Reactor;
  }
};

TEST(RobustnessGrpcTest, UndecodableFrameEndsTheTunnelInsteadOfHangingIt) {
  GarbageCloud cloud;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&cloud);
  auto grpc_server = builder.BuildAndStart();
  ASSERT_NE(grpc_server, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  auto server = NewReverseTunnelServer(NewTunnelServiceClient(channel));
  auto serve = std::async(std::launch::async, [&] { return server->Serve(Context::Background()); });
  ASSERT_EQ(serve.wait_for(kWait), std::future_status::ready) << "the tunnel hangs";
  ServeResult result = serve.get();
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.error.code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(result.error.message().find("undecodable frame from the cloud"), std::string::npos)
      << result.error.Text();
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}
#endif  // ROBOT_AGENT_TUNNEL_GRPC_TESTS

}  // namespace
}  // namespace robotagent::grpctunnel
