// One Tunnel driven event by event, without gRPC (testing/tunnel_driver.h):
// the order of what the tunnel does, and what it holds, exactly.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/cloud/testing/peer_test_fixture.h"
#include "grpc-tunnel/cloud/testing/tunnel_driver.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {
namespace {

using testing::CloseFrame;
using testing::HeadersFrame;
using testing::MessageFrames;
using testing::TunnelDriver;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using namespace std::chrono_literals;

// Notes whether the tunnel had asked for its next frame when each event ran.
class ReadOrderObserver final : public CallObserver {
 public:
  explicit ReadOrderObserver(const TunnelDriver* driver) : driver_(driver) {}
  void OnHeaders(const Metadata&) override { Note("headers"); }
  void OnMessage(std::string message) override { Note("message " + message); }
  void OnClose(const CallEnd& end) override {
    Note("close " + std::to_string(end.status.error_code()));
  }
  std::vector<std::string> events;

 private:
  void Note(const std::string& event) {
    events.push_back(event + (driver_->read_pending() ? " (read asked)" : ""));
  }
  const TunnelDriver* const driver_;
};

TEST(TunnelEventsTest, TheObserverRunsBeforeTheNextFrameIsAskedFor) {
  TunnelDriver driver;
  auto observer = std::make_shared<ReadOrderObserver>(&driver);
  auto call = driver.tunnel()->StartCall("/svc.S/M", {}, std::nullopt, observer);
  ASSERT_NE(call, nullptr);
  ClientToServer new_stream;
  ASSERT_TRUE(new_stream.ParseFromString(driver.write_in_flight().value_or("")));
  EXPECT_TRUE(new_stream.has_new_stream());
  EXPECT_TRUE(driver.CompleteWrite(true));

  const int64_t id = call->stream_id();
  std::vector<ServerToClient> frames = {HeadersFrame(id, {})};
  for (const auto& frame : MessageFrames(id, "abcdef", 4)) frames.push_back(frame);
  frames.push_back(CloseFrame(id, {}, std::nullopt));
  for (const auto& frame : frames) ASSERT_TRUE(driver.Read(frame));
  EXPECT_EQ(observer->events, (std::vector<std::string>{"headers", "message abcdef", "close 0"}));
  EXPECT_TRUE(driver.read_pending());
}

// Records the events of a call as text.
class Events final : public CallObserver {
 public:
  void OnHeaders(const Metadata&) override { seen.push_back("headers"); }
  void OnMessage(std::string message) override {
    seen.push_back("message " + std::to_string(message.size()));
  }
  void OnClose(const CallEnd& end) override {
    seen.push_back("close " + std::to_string(end.status.error_code()));
  }
  std::vector<std::string> seen;
};

// The stream IDs of the cancels among `frames`.
std::vector<int64_t> Cancels(const std::vector<ClientToServer>& frames) {
  std::vector<int64_t> ids;
  for (const auto& frame : frames) {
    if (frame.has_cancel()) ids.push_back(frame.stream_id());
  }
  return ids;
}

// Every byte a robot makes a tunnel hold counts against one budget, whichever
// call holds it; the call whose frame would go over is ended and cancelled,
// the others go on, and what is read or handed on no longer counts.
TEST(TunnelEventsTest, TheTunnelsCallsShareOneBudgetForWhatTheRobotSends) {
  TunnelDriver driver({.call_buffer_limit = 1 << 20, .tunnel_buffer_limit = 100'000});
  Tunnel& tunnel = *driver.tunnel();
  auto deliver = [&](int64_t id, std::size_t size) {
    for (const auto& frame : MessageFrames(id, std::string(size, 'm'), 16384)) {
      ASSERT_TRUE(driver.Read(frame));
    }
  };
  auto unread = tunnel.StartCall("/svc.S/M");
  auto over = std::make_shared<Events>();
  auto overflowing = tunnel.StartCall("/svc.S/M", {}, {.observer = over});
  ASSERT_TRUE(unread && overflowing);
  driver.CompleteWrites();
  ASSERT_TRUE(driver.Read(HeadersFrame(unread->stream_id(), {})));
  ASSERT_TRUE(driver.Read(HeadersFrame(overflowing->stream_id(), {})));

  deliver(unread->stream_id(), 60'000);
  EXPECT_EQ(tunnel.held_bytes(), 60'000u);
  // 60,000 bytes announced fit; the frame that takes the tunnel past its
  // 100,000 bytes does not.
  deliver(overflowing->stream_id(), 60'000);
  EXPECT_EQ(over->seen, (std::vector<std::string>{"headers", "close 8"}));
  EXPECT_EQ(Cancels(driver.CompleteWrites()), std::vector<int64_t>{overflowing->stream_id()});
  // The rest of its message is stray, and counts as such until taken.
  EXPECT_GT(tunnel.held_bytes(), 60'000u);
  EXPECT_FALSE(tunnel.TakeStrayFrames().empty());
  EXPECT_EQ(tunnel.held_bytes(), 60'000u);
  EXPECT_EQ(unread->ReadMessage(0ms).value_or("").size(), 60'000u);
  EXPECT_EQ(tunnel.held_bytes(), 0u);

  struct Case {
    const char* name;
    std::size_t buffer_limit;  // 0: the peer's
    std::size_t size;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"a message that fits the tunnel once the other is read",
       0,
       90'000,
       {"headers", "message 90000", "close 0"}},
      {"a call's own smaller limit", 1000, 2000, {"headers", "close 8"}},
      {"a message announced larger than the tunnel may hold", 0, 200'000, {"headers", "close 8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Events>();
    auto call =
        tunnel.StartCall("/svc.S/M", {}, {.observer = events, .buffer_limit = c.buffer_limit});
    ASSERT_NE(call, nullptr);
    driver.CompleteWrites();
    const int64_t id = call->stream_id();
    ASSERT_TRUE(driver.Read(HeadersFrame(id, {})));
    deliver(id, c.size);
    ASSERT_TRUE(driver.Read(CloseFrame(id, {}, std::nullopt)));
    EXPECT_EQ(events->seen, c.seen);
    tunnel.TakeStrayFrames();
    EXPECT_EQ(tunnel.held_bytes(), 0u);
  }
}

// What a robot sends that no call takes costs a small bounded amount: stray
// frames, and the record of a call's frame-rule breaches.
TEST(TunnelEventsTest, StrayFramesAndRecordedBreachesStaySmall) {
  TunnelDriver driver;
  Tunnel& tunnel = *driver.tunnel();
  auto call = tunnel.StartCall("/svc.S/M");
  ASSERT_NE(call, nullptr);
  for (int i = 0; i < 1000; ++i) {
    ServerToClient stray;
    stray.set_stream_id(1000 + i);
    stray.set_more_response_data(std::string(i == 999 ? 100'000 : 1024, 's'));
    ASSERT_TRUE(driver.Read(stray));
    ServerToClient nothing;
    nothing.set_stream_id(call->stream_id());
    ASSERT_TRUE(driver.Read(nothing));
  }
  EXPECT_LE(tunnel.held_bytes(), Tunnel::kStrayByteLimit);
  auto strays = tunnel.TakeStrayFrames();
  std::size_t bytes = 0;
  for (const auto& frame : strays) bytes += frame.ByteSizeLong();
  EXPECT_LE(strays.size(), Tunnel::kStrayFrameLimit);
  EXPECT_LE(bytes, Tunnel::kStrayByteLimit);
  ASSERT_FALSE(strays.empty());
  EXPECT_EQ(strays.back().stream_id(), 1998) << "the newest are kept; one too large is not";
  EXPECT_EQ(tunnel.held_bytes(), 0u);

  auto violations = call->Violations();
  ASSERT_EQ(violations.size(), 17u);
  EXPECT_EQ(violations.front(), "frame of no kind");
  EXPECT_EQ(violations.back(), "and 984 more breaches, not recorded");
}

// At the raw level frames wait for Recv; the tunnel stops reading once
// they hold its budget, long before its count of frames, and reads again
// once Recv has taken them.
TEST(TunnelEventsTest, FramesWaitingForRecvStopTheReadsAtTheTunnelsBudget) {
  constexpr std::size_t kBudget = 200'000;
  TunnelDriver driver({.inbound_frame_limit = 1024, .tunnel_buffer_limit = kBudget});
  Tunnel& tunnel = *driver.tunnel();
  ServerToClient frame;
  frame.set_stream_id(1);
  frame.set_more_response_data(std::string(16384, 'r'));
  int delivered = 0;
  while (delivered < 1024 && driver.Read(frame)) ++delivered;
  EXPECT_FALSE(driver.read_pending());
  EXPECT_LT(delivered, 20);
  EXPECT_LE(tunnel.held_bytes(), kBudget + frame.ByteSizeLong());
  for (int i = 0; i < delivered; ++i) ASSERT_TRUE(tunnel.Recv(0ms));
  EXPECT_TRUE(driver.read_pending());
  EXPECT_EQ(tunnel.held_bytes(), 0u);
}

// The write queue's bound, as a sender sees it: a message is refused while
// more than the bound waits unsent; a written message's `sent` waits until
// the queue is back under the bound; a cancelled call's unwritten frames
// are dropped, its cancel is not.
TEST(TunnelEventsTest, TheWriteQueueIsBoundedAndACancelDropsTheCallsUnwrittenFrames) {
  constexpr std::size_t kLimit = 100'000;
  TunnelDriver driver({.tunnel_send_limit = kLimit});
  Tunnel& tunnel = *driver.tunnel();
  auto sender = tunnel.StartCall("/svc.S/Upload");
  auto cancelled = tunnel.StartCall("/svc.S/Upload");
  ASSERT_TRUE(sender && cancelled);
  driver.CompleteWrites();

  std::vector<std::pair<std::string, std::size_t>> seen;  // what, unsent bytes then
  auto record = [&](std::string what) {
    return [&seen, &tunnel, what](bool ok) {
      seen.emplace_back(what + (ok ? " sent" : " dropped"), tunnel.unsent_bytes());
    };
  };
  ASSERT_TRUE(sender->SendMessage(std::string(20'000, 'a'), 16384, record("small")));
  ASSERT_TRUE(sender->SendMessage(std::string(150'000, 'b'), 16384, record("large")));
  EXPECT_FALSE(sender->SendMessage("c", 0, record("refused"))) << "the queue is over its bound";

  // The small message is written first; its `sent` waits for room.
  int written = 0;
  while (seen.empty() && written < 100 && driver.CompleteWrite(true)) ++written;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "small sent");
  EXPECT_LE(seen[0].second, kLimit);
  EXPECT_GT(seen[0].second + 16384, kLimit) << "released as soon as there was room, not later";
  EXPECT_GT(written, 2);

  // Queued behind the rest of the large message, then cancelled.
  ASSERT_TRUE(cancelled->SendMessage(std::string(50'000, 'd'), 16384, record("cancelled")));
  ASSERT_TRUE(cancelled->HalfClose());
  ASSERT_TRUE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->SendMessage("late")) << "a cancelled call sends nothing more";
  EXPECT_FALSE(cancelled->Cancel());
  EXPECT_EQ(seen.back().first, "cancelled dropped");

  std::vector<std::string> rest;
  for (const auto& frame : driver.CompleteWrites()) {
    if (frame.stream_id() != cancelled->stream_id()) continue;
    rest.push_back(frame.has_cancel() ? "cancel" : frame.has_half_close() ? "half-close" : "data");
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"cancel"}))
      << "the half-close and the message queued before the cancel are dropped";
  EXPECT_EQ(seen.back().first, "large sent");
  EXPECT_EQ(tunnel.unsent_bytes(), 0u);
}

// Calls that end with the robot's side (here its half-close) drop what is
// still to go to them; a raw frame queued meanwhile still goes.
TEST(TunnelEventsTest, CallsEndedByTheRobotsSideDropTheirUnwrittenFrames) {
  TunnelDriver driver;
  Tunnel& tunnel = *driver.tunnel();
  auto call = tunnel.StartCall("/svc.S/Upload");
  ASSERT_NE(call, nullptr);
  driver.CompleteWrites();
  std::vector<bool> settled;
  ASSERT_TRUE(
      call->SendMessage(std::string(50'000, 'u'), 16384, [&](bool ok) { settled.push_back(ok); }));
  ClientToServer raw;
  raw.set_stream_id(99);
  raw.mutable_half_close();
  ASSERT_TRUE(tunnel.Post(raw));
  ASSERT_TRUE(driver.EndReads());
  EXPECT_EQ(settled, std::vector<bool>{false});
  auto end = call->WaitClose(0ms);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.error_code(), grpc::StatusCode::UNAVAILABLE);
  std::vector<int64_t> ids;
  for (const auto& frame : driver.CompleteWrites()) ids.push_back(frame.stream_id());
  EXPECT_EQ(ids, (std::vector<int64_t>{call->stream_id(), 99}))
      << "the frame gRPC had, then the raw frame";
}

}  // namespace
}  // namespace robotagent::cloud
