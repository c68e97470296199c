// Feeds arbitrary frame sequences from a "cloud" into the tunnel's
// multiplexer, through the same receive loop the agent runs, over an
// in-memory tunnel. Whatever arrives, the robot must not crash, leak, or
// hang: once the cloud ends the tunnel, Serve returns and every call's task
// ends.
//
// Each input's frames are all there before the tunnel opens, followed by
// the cloud's end, and the receive loop runs on the fuzzer's own thread:
// one server and the task runner's threads serve every input, and no input
// waits for a thread to start or for the cloud to poll for the robot's
// frames (what the robot writes is decoded, checked and dropped).
#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fuzz/input_reader.h"
#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/task_runner.h"
#include "grpc-tunnel/testing/test_service.h"
#include "grpc-tunnel/tunnel_client.h"

namespace {

using robotagent::grpctunnel::Context;
using robotagent::grpctunnel::Error;
using robotagent::grpctunnel::Metadata;
using robotagent::grpctunnel::toProto;
namespace wire = robotagent::grpctunnel::wire;
namespace testing = robotagent::grpctunnel::testing;
namespace tunnelpb = robotagent::tunnelpb;

// The input is read as a sequence of records (kind, stream ID, length,
// data: see NextFrame).
using Reader = robotagent::fuzzing::InputReader;

tunnelpb::ClientToServer NextFrame(Reader& in) {
  static const char* const kMethods[] = {testing::kUnary,
                                         testing::kClientStream,
                                         testing::kServerStream,
                                         testing::kBidi,
                                         "test.TestService/Unary",
                                         "",
                                         "/",
                                         "/test.TestService",
                                         "/test.TestService/Nope",
                                         "/x/y/z"};
  // Handlers that never stop reading: a stalled handler would hold the
  // tunnel by design.
  static const char* const kActions[] = {"echo",    "status",     "plain",    "throw",
                                         "headers", "sendheader", "metadata", "after-cancel"};
  tunnelpb::ClientToServer frame;
  uint8_t kind = in.Byte();
  frame.set_stream_id(static_cast<int8_t>(in.Byte()) % 8);
  std::string data = in.Bytes(in.Byte());
  switch (kind % 8) {
    case 0: {
      auto* ns = frame.mutable_new_stream();
      ns->set_method_name(kMethods[data.empty() ? 0 : static_cast<uint8_t>(data[0]) % 10]);
      if (data.size() > 1) {
        *ns->mutable_request_headers() =
            toProto(Metadata{{"action", {kActions[static_cast<uint8_t>(data[1]) % 8]}}});
      }
      break;
    }
    case 1: {
      // The declared size is near the data's length, so whole messages,
      // short ones and overshoots all occur.
      int32_t size = static_cast<int32_t>(data.size()) + (static_cast<int8_t>(in.Byte()) % 4);
      frame.mutable_request_message()->set_size(size);
      frame.mutable_request_message()->set_data(data);
      break;
    }
    case 2:
      frame.set_more_request_data(data);
      break;
    case 3:
      frame.mutable_half_close();
      break;
    case 4:
      frame.mutable_cancel();
      break;
    case 5:
      break;  // a frame of no kind
    default: {
      // Anything the wire could carry.
      tunnelpb::ClientToServer parsed;
      if (parsed.ParseFromString(data)) frame = parsed;
      break;
    }
  }
  return frame;
}

// The robot's end of a tunnel whose cloud sent `frames` and then ended it
// cleanly: Recv hands them out in order, then end-of-stream, and the call
// is over. A write is checked (the frame must decode) and dropped; once the
// call is over it fails, as over gRPC.
class PreloadedTunnel final : public robotagent::grpctunnel::ReverseTunnelClientStream {
 public:
  PreloadedTunnel(const std::shared_ptr<Context>& caller,
                  std::deque<tunnelpb::ClientToServer> frames)
      : ctx_(Context::WithCancel(caller)), frames_(std::move(frames)) {}

  std::shared_ptr<Context> CallContext() override { return ctx_; }

  Error Recv(tunnelpb::ClientToServer* frame) override {
    // The receive loop only, one call at a time.
    if (!frames_.empty()) {
      *frame = std::move(frames_.front());
      frames_.pop_front();
      return Error();
    }
    ctx_->Cancel();
    return Error::EndOfStream();
  }

  Error Write(const wire::OutFrame& frame, bool) override {
    tunnelpb::ServerToClient decoded;
    if (!decoded.ParseFromString(frame.Flatten())) {
      std::fprintf(stderr, "the robot wrote a frame that does not decode\n");
      std::abort();
    }
    std::lock_guard lock(mu_);
    if (ctx_->Done() || closed_) return Error::EndOfStream();
    return Error();
  }

  Error CloseSend() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return Error();
  }

 private:
  const std::shared_ptr<Context> ctx_;
  std::deque<tunnelpb::ClientToServer> frames_;  // the receive loop's
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Opens the next input's tunnel: one Serve at a time, on the fuzzer's thread.
class PreloadingClient final : public robotagent::grpctunnel::TunnelServiceClient {
 public:
  void Load(std::deque<tunnelpb::ClientToServer> frames) { next_ = std::move(frames); }
  robotagent::grpctunnel::OpenedTunnel OpenReverseTunnel(
      const std::shared_ptr<Context>& ctx) override {
    return {std::make_shared<PreloadedTunnel>(ctx, std::move(next_)), Error()};
  }

 private:
  std::deque<tunnelpb::ClientToServer> next_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* client = new std::shared_ptr<PreloadingClient>(std::make_shared<PreloadingClient>());
  static auto* server = [] {
    auto made = robotagent::grpctunnel::NewReverseTunnelServer(*client);
    made->RegisterService(&testing::kTestServiceDesc,
                          std::make_shared<testing::TestServiceServer>());
    return new std::shared_ptr<robotagent::grpctunnel::ReverseTunnelServer>(std::move(made));
  }();
  testing::Probe::Get().Reset();
  testing::Probe::Get().Release();

  Reader in(data, size);
  std::deque<tunnelpb::ClientToServer> frames;
  for (int n = 0; !in.done() && n < 256; ++n) frames.push_back(NextFrame(in));
  (*client)->Load(std::move(frames));
  (void)(*server)->Serve(Context::Background());
  if (!robotagent::grpctunnel::WaitForIdleTasks(std::chrono::seconds(10))) {
    std::fprintf(stderr, "a call's task did not end after the tunnel ended\n");
    std::abort();
  }
  return 0;
}
