// The cloud end against robots that misbehave or vanish: what one robot can
// make the cloud hold is bounded, and nothing of a call outlives its end.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/cloud/testing/peer_test_fixture.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {
namespace {

using testing::CloudPeerTest;
using testing::FakeRobot;
using testing::kWait;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using namespace std::chrono_literals;

// Counts the closes a set of observers saw, for waiting on them.
class CloseCount {
 public:
  void Add() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++closes_;
    cv_.NotifyAll();
  }
  // True once `count` closes were seen, false after kWait.
  bool WaitFor(int count) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu_);
    while (closes_ < count) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return closes_ >= count;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int closes_ GUARDED_BY(mu_) = 0;
};

// An observer that holds its own call, as robot-cloud's gateway does, and
// counts the instances alive.
class HoldingObserver final : public CallObserver {
 public:
  explicit HoldingObserver(CloseCount* closes) : closes_(closes) { live.fetch_add(1); }
  ~HoldingObserver() override { live.fetch_sub(1); }

  void Hold(std::shared_ptr<TunnelCall> call) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    call_ = std::move(call);
  }
  void OnHeaders(const Metadata&) override {}
  void OnMessage(std::string) override {}
  void OnClose(const CallEnd&) override { closes_->Add(); }

  static inline std::atomic<int> live{0};

 private:
  CloseCount* const closes_;
  base::Mutex mu_;
  std::shared_ptr<TunnelCall> call_ GUARDED_BY(mu_);
};

// Calls closed by the robot, and calls the tunnel's end closes: once
// closed, neither the observers, their calls nor the tunnel stay alive.
TEST_F(CloudPeerTest, ObserversThatHoldTheirCallsAreReleasedWhenTheCallsEnd) {
  constexpr int kCalls = 20;
  std::weak_ptr<Tunnel> served_tunnel, dropped_tunnel;
  {
    FakeRobot robot(peer_->port(), pki_->ca.cert_pem, {}, kWait);
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    served_tunnel = tunnel;
    std::thread serving([&] {
      robot.ServeCalls([](const std::string&, const std::string& request) {
        return std::vector<std::string>{request};
      });
    });
    CloseCount closes;
    for (int i = 0; i < kCalls; ++i) {
      auto observer = std::make_shared<HoldingObserver>(&closes);
      auto call = tunnel->StartCall("/svc.S/Echo", {}, std::nullopt, observer);
      ASSERT_NE(call, nullptr);
      observer->Hold(call);
      EXPECT_TRUE(call->SendMessage("hello"));
      EXPECT_TRUE(call->HalfClose());
    }
    EXPECT_TRUE(closes.WaitFor(kCalls));
    EXPECT_TRUE(tunnel->End(grpc::Status::OK));
    serving.join();
    EXPECT_TRUE(tunnel->WaitDone(kWait));
  }
  {
    auto robot = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, Metadata{}, kWait);
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    dropped_tunnel = tunnel;
    CloseCount closes;
    for (int i = 0; i < kCalls; ++i) {
      auto observer = std::make_shared<HoldingObserver>(&closes);
      auto call = tunnel->StartCall("/svc.S/Echo", {}, std::nullopt, observer);
      ASSERT_NE(call, nullptr);
      observer->Hold(call);
    }
    robot.reset();  // the robot vanishes with every call open
    EXPECT_TRUE(closes.WaitFor(kCalls));
    EXPECT_TRUE(tunnel->WaitDone(kWait));
  }
  EXPECT_EQ(HoldingObserver::live.load(), 0);
  // The peer's own list lets go of ended tunnels at shutdown.
  peer_->Shutdown();
  EXPECT_TRUE(served_tunnel.expired());
  EXPECT_TRUE(dropped_tunnel.expired());
}

// A robot that stops reading leaves the peer's writes to it stuck in gRPC;
// Shutdown must still end every tunnel, start nothing on the I/O queues it
// is closing, and return.
TEST_F(CloudPeerTest, ShutdownReturnsWhileWritesToRobotsThatDoNotReadAreStuck) {
  constexpr int kRounds = 4;
  constexpr int kRobots = 3;
  const std::string message(8 << 20, 'w');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    auto peer = CloudPeer::Start(Options(), &error);
    ASSERT_NE(peer, nullptr) << error;
    std::vector<std::unique_ptr<FakeRobot>> robots;
    std::vector<std::shared_ptr<TunnelCall>> calls;
    for (int i = 0; i < kRobots; ++i) {
      robots.push_back(
          std::make_unique<FakeRobot>(peer->port(), pki_->ca.cert_pem, Metadata{}, kWait));
      auto tunnel = peer->AcceptTunnel(kWait);
      ASSERT_NE(tunnel, nullptr);
      auto call = tunnel->StartCall("/svc.S/Upload");
      ASSERT_NE(call, nullptr);
      // Far more than gRPC's windows and the socket take: the writes stop
      // with most of it queued.
      ASSERT_TRUE(call->SendMessage(message, grpctunnel::wire::kMaxChunk));
      calls.push_back(std::move(call));
    }
    const auto start = std::chrono::steady_clock::now();
    peer->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (auto& call : calls) {
      auto end = call->WaitClose(0ms);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    peer.reset();
  }
}

}  // namespace
}  // namespace robotagent::cloud
