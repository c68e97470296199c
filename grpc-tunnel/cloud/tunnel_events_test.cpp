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

}  // namespace
}  // namespace robotagent::cloud
