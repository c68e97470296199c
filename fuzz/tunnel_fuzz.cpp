// Feeds arbitrary frame sequences from a "cloud" into the tunnel's
// multiplexer, through the same receive loop the agent runs, over an
// in-memory tunnel. Whatever arrives, the robot must not crash, leak, or
// hang: once the cloud ends the tunnel, Serve returns and every call's task
// ends.
#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/task_runner.h"
#include "grpc-tunnel/testing/memory_tunnel.h"
#include "grpc-tunnel/testing/test_service.h"

namespace {

using robotagent::grpctunnel::Context;
using robotagent::grpctunnel::Metadata;
using robotagent::grpctunnel::toProto;
namespace testing = robotagent::grpctunnel::testing;
namespace tunnelpb = robotagent::tunnelpb;

// Reads the input as a sequence of records: kind, stream ID, length, data.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::string Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::Probe::Get().Reset();
  testing::Probe::Get().Release();
  auto client = std::make_shared<testing::MemoryTunnelClient>();
  auto server = robotagent::grpctunnel::NewReverseTunnelServer(client);
  server->RegisterService(&testing::kTestServiceDesc,
                          std::make_shared<testing::TestServiceServer>());
  auto serve = std::async(std::launch::async, [&] { return server->Serve(Context::Background()); });
  auto tunnel = client->Accept(std::chrono::seconds(5));
  if (!tunnel) std::abort();

  Reader in(data, size);
  for (int n = 0; !in.done() && n < 256; ++n) tunnel->CloudSend(NextFrame(in));
  tunnel->CloudEnd();
  // Drain what the robot sends so nothing waits on the cloud.
  while (serve.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    (void)tunnel->CloudRecv(std::chrono::milliseconds(1));
  }
  if (serve.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "Serve did not return after the cloud ended the tunnel\n");
    std::abort();
  }
  (void)serve.get();
  if (!robotagent::grpctunnel::WaitForIdleTasks(std::chrono::seconds(10))) {
    std::fprintf(stderr, "a call's task did not end after the tunnel ended\n");
    std::abort();
  }
  return 0;
}
