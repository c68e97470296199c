// Feeds arbitrary frame sequences from a "robot" into the cloud end of a
// tunnel, interleaved with what the cloud's users and gRPC do meanwhile
// (calls opened, messages sent, cancels, reads, writes that finish or fail,
// the cancel alarm, the end of the call), on a Tunnel driven by hand
// (grpc-tunnel/cloud/testing/tunnel_driver.h): no gRPC, no socket, no
// thread. Whatever the robot sends, the cloud must not crash or hang; every
// call closes exactly once and its observer is let go; what the tunnel
// holds stays within its budgets and is all given back at the end.
//
//   build-fuzz/fuzz/cloud_tunnel_fuzz -max_len=4096 -max_total_time=60 -timeout=10 \
//     /tmp/cloud-tunnel-corpus
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/input_reader.h"
#include "google/rpc/status.pb.h"
#include "grpc-tunnel/cloud/testing/tunnel_driver.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"

namespace {

using robotagent::cloud::CallEnd;
using robotagent::cloud::CallObserver;
using robotagent::cloud::Metadata;
using robotagent::cloud::Tunnel;
using robotagent::cloud::TunnelCall;
using robotagent::cloud::TunnelSettings;
using robotagent::cloud::testing::TunnelDriver;
namespace tunnelpb = robotagent::tunnelpb;
namespace wire = robotagent::grpctunnel::wire;

// Small budgets, so that inputs of a few KiB reach them.
constexpr TunnelSettings kSettings{.inbound_frame_limit = 8,
                                   .call_buffer_limit = 8 << 10,
                                   .tunnel_buffer_limit = 24 << 10,
                                   .tunnel_send_limit = 16 << 10,
                                   .cancel_grace = std::chrono::milliseconds(0),
                                   .end_when_robot_closes = false};
constexpr std::size_t kMaxCalls = 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The input is read as a sequence of records (kind, stream ID, length,
// data: see NextFrame).
using Reader = robotagent::fuzzing::InputReader;

int live_observers = 0;  // one thread

// Checks what a call's observer is told: nothing after the close, and one
// close. Holds its own call, as robot-cloud's gateway does.
class CheckingObserver final : public CallObserver {
 public:
  CheckingObserver() { ++live_observers; }
  ~CheckingObserver() override { --live_observers; }
  void OnHeaders(const Metadata&) override {
    if (closed) Fail("headers after the close");
    if (++headers > 1) Fail("headers twice");
  }
  void OnMessage(std::string message) override {
    if (closed) Fail("a message after the close");
    if (message.size() > kSettings.call_buffer_limit) Fail("a message over the call's limit");
  }
  void OnClose(const CallEnd&) override {
    if (closed) Fail("closed twice");
    closed = true;
    call.reset();
  }
  std::shared_ptr<TunnelCall> call;
  bool closed = false;
  int headers = 0;
};

struct Call {
  std::shared_ptr<TunnelCall> handle;
  std::weak_ptr<CheckingObserver> observer;  // empty for a blocking call
  bool observed = false;
};

tunnelpb::ServerToClient RobotFrame(Reader& in, const std::vector<Call>& calls) {
  tunnelpb::ServerToClient frame;
  const uint8_t kind = in.Byte();
  const uint8_t which = in.Byte();
  // Mostly the IDs of calls, sometimes any.
  if (!calls.empty() && which < 224) {
    frame.set_stream_id(calls[which % calls.size()].handle->stream_id());
  } else {
    frame.set_stream_id(static_cast<int8_t>(which));
  }
  const uint8_t length = in.Byte();
  // Lengths up to a few KiB, so messages span frames and reach the budgets.
  std::string data = in.Bytes(length) + std::string((length & 0xf0u) * 16u, 'x');
  switch (kind % 7) {
    case 0:
      *frame.mutable_response_headers() =
          robotagent::grpctunnel::toProto(Metadata{{"h", {data.substr(0, 8)}}});
      break;
    case 1: {
      // A size near the data's length: whole messages, starts of longer
      // ones and overshoots all occur.
      const int32_t size = static_cast<int32_t>(data.size()) + static_cast<int8_t>(in.Byte()) * 64;
      frame.mutable_response_message()->set_size(size);
      frame.mutable_response_message()->set_data(std::move(data));
      break;
    }
    case 2:
      frame.set_more_response_data(std::move(data));
      break;
    case 3: {
      auto* close = frame.mutable_close_stream();
      if (!data.empty() && data[0] & 1) {
        close->mutable_status()->set_code(static_cast<uint8_t>(data[0]) % 17);
        close->mutable_status()->set_message(data.substr(0, 16));
      }
      break;
    }
    case 4:
      break;  // a frame of no kind
    default: {
      tunnelpb::ServerToClient parsed;
      if (parsed.ParseFromString(data)) frame = parsed;
      break;
    }
  }
  return frame;
}

void CheckBudgets(const Tunnel& tunnel) {
  // Calls never go past the budget; frames waiting for Recv may by one
  // frame, and stray frames add at most their own bound.
  const std::size_t held_bound =
      kSettings.tunnel_buffer_limit + (8 << 10) + Tunnel::kStrayByteLimit + (64 << 10);
  if (tunnel.held_bytes() > held_bound) Fail("the tunnel holds more than its budget");
  // One message past the bound at most, plus half-closes and cancels.
  if (tunnel.unsent_bytes() > kSettings.tunnel_send_limit + (8 << 10) + (4 << 10)) {
    Fail("the tunnel queued more than its bound");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  std::vector<Call> calls;
  {
    TunnelDriver driver(kSettings);
    Tunnel& tunnel = *driver.tunnel();
    const bool raw_first = in.Byte() & 1;  // frames wait for Recv until a call opens
    bool raw = raw_first;
    for (int step = 0; step < 512 && !in.done(); ++step) {
      const uint8_t op = in.Byte();
      switch (op % 16) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
          (void)driver.Read(RobotFrame(in, calls));
          break;
        case 6: {
          // A call, observed or blocking.
          if (calls.size() >= kMaxCalls) break;
          raw = false;
          const bool observed = op & 0x10;
          std::shared_ptr<CheckingObserver> observer;
          if (observed) observer = std::make_shared<CheckingObserver>();
          auto call = tunnel.StartCall("/fuzz.S/M", {},
                                       {.observer = observer,
                                        .stream_id = std::nullopt,
                                        .buffer_limit = (op & 0x20) ? 2048u : 0u});
          if (call == nullptr) break;
          if (observer) observer->call = call;
          calls.push_back({call, observer, observed});
          break;
        }
        case 7:
        case 8:
          (void)driver.CompleteWrite(!(op & 0x40));
          break;
        case 9:
          if (!calls.empty()) {
            auto& call = calls[in.Byte() % calls.size()];
            const std::size_t bytes = static_cast<std::size_t>(in.Byte()) * 32;
            (void)call.handle->SendMessage(std::string(bytes, 'q'), (op & 0x10) ? 1024 : 0,
                                           [](bool) {});
          }
          break;
        case 10:
          if (!calls.empty()) (void)calls[in.Byte() % calls.size()].handle->Cancel();
          break;
        case 11:
          if (!calls.empty()) (void)calls[in.Byte() % calls.size()].handle->HalfClose();
          break;
        case 12:
          if (!calls.empty()) {
            auto& call = calls[in.Byte() % calls.size()];
            (void)call.handle->ReadMessage(std::chrono::milliseconds(0));
            (void)call.handle->WaitHeaders(std::chrono::milliseconds(0));
            (void)call.handle->Violations();
          }
          break;
        case 13:
          (void)driver.Wake();
          if (op & 0x10) (void)tunnel.TakeStrayFrames();
          if (raw) (void)tunnel.Recv(std::chrono::milliseconds(0));
          break;
        case 14:
          if (op & 0x10) {
            (void)driver.EndReads();
          } else if (op & 0x20) {
            (void)tunnel.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fuzz"));
          }
          break;
        default:
          // Drops a handle: the call goes on without it.
          if (!calls.empty() && (op & 0x10)) {
            calls[in.Byte() % calls.size()].handle = nullptr;
            std::erase_if(calls, [](const Call& c) { return c.handle == nullptr; });
          }
          break;
      }
      CheckBudgets(tunnel);
    }
    driver.End(in.Byte() & 1);
    // Every call is over, and told so once.
    for (const auto& call : calls) {
      if (!call.handle->WaitClose(std::chrono::milliseconds(0))) Fail("a call left open");
      if (auto observer = call.observer.lock(); observer && !observer->closed) {
        Fail("an observer not told of the close");
      }
    }
    calls.clear();
    (void)tunnel.TakeStrayFrames();
    while (tunnel.Recv(std::chrono::milliseconds(0))) {
    }
    if (tunnel.held_bytes() != 0) Fail("the tunnel still counts bytes once every call is gone");
    if (tunnel.unsent_bytes() != 0) Fail("the tunnel still queues frames once over");
  }
  if (live_observers != 0) Fail("an observer outlived its call");
  return 0;
}
