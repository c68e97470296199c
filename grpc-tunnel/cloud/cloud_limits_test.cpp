// The cloud end against robots that misbehave or vanish: what one robot can
// make the cloud hold is bounded, and nothing of a call outlives its end.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/cloud/testing/peer_test_fixture.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {
namespace {

using testing::CloudPeerTest;
using testing::FakeRobot;
using testing::kWait;
using testing::RobotOptions;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using namespace std::chrono_literals;

// Counts the closes a set of observers saw, and the observers gone, for
// waiting on them.
class CloseCount {
 public:
  void Add() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++closes_;
    cv_.NotifyAll();
  }
  void Gone() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++gone_;
    cv_.NotifyAll();
  }
  // True once `count` closes were seen, false after kWait.
  bool WaitFor(int count) EXCLUDES(mu_) { return WaitUntil(&closes_, count); }
  // True once `count` observers are gone, false after kWait.
  bool WaitGone(int count) EXCLUDES(mu_) { return WaitUntil(&gone_, count); }

 private:
  bool WaitUntil(const int* counter, int count) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu_);
    while (*counter < count) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return *counter >= count;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  int closes_ GUARDED_BY(mu_) = 0;
  int gone_ GUARDED_BY(mu_) = 0;
};

// An observer that holds its own call, as robot-cloud's gateway does, and
// counts the instances alive.
class HoldingObserver final : public CallObserver {
 public:
  explicit HoldingObserver(CloseCount* closes) : closes_(closes) { live.fetch_add(1); }
  ~HoldingObserver() override {
    live.fetch_sub(1);
    closes_->Gone();
  }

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
  CloseCount served_closes, dropped_closes;  // outlive the observers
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
    CloseCount& closes = served_closes;
    for (int i = 0; i < kCalls; ++i) {
      auto observer = std::make_shared<HoldingObserver>(&closes);
      auto call = tunnel->StartCall("/svc.S/Echo", {}, std::nullopt, observer);
      ASSERT_NE(call, nullptr);
      observer->Hold(call);
      EXPECT_TRUE(call->SendMessage("hello"));
      EXPECT_TRUE(call->HalfClose());
    }
    EXPECT_TRUE(closes.WaitFor(kCalls));
    EXPECT_TRUE(closes.WaitGone(kCalls));
    EXPECT_TRUE(tunnel->End(grpc::Status::OK));
    serving.join();
    EXPECT_TRUE(tunnel->WaitDone(kWait));
  }
  {
    auto robot = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, Metadata{}, kWait);
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    dropped_tunnel = tunnel;
    CloseCount& closes = dropped_closes;
    for (int i = 0; i < kCalls; ++i) {
      auto observer = std::make_shared<HoldingObserver>(&closes);
      auto call = tunnel->StartCall("/svc.S/Echo", {}, std::nullopt, observer);
      ASSERT_NE(call, nullptr);
      observer->Hold(call);
    }
    robot.reset();  // the robot vanishes with every call open
    EXPECT_TRUE(closes.WaitFor(kCalls));
    EXPECT_TRUE(closes.WaitGone(kCalls));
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

// A robot that does not read: a sender that ignores back-pressure is
// refused once the tunnel holds its bound unsent; once the robot reads,
// every message it had queued arrives whole. Then a sender that waits for
// each message's `sent` is never refused, though it sends more than the
// bound, and all it sent arrives. (The two send one after the other: a
// `sent` says there was room when it ran, and another sender may take that
// room before the next message is offered, which is then refused.)
TEST_F(CloudPeerTest, ARobotThatDoesNotReadMakesSendersWaitInsteadOfTheCloudBuffering) {
  constexpr std::size_t kLimit = 1 << 20;
  constexpr int kPaced = 8;
  PeerOptions options = Options();
  options.tunnel_send_limit = kLimit;
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  const std::string message(256 << 10, 'u');
  // Reads until `expected` bytes of request messages came per stream.
  auto read = [&robot](const std::map<int64_t, std::size_t>& expected) {
    std::map<int64_t, std::size_t> bytes;
    ClientToServer frame;
    for (int frames = 0; bytes != expected && frames < 100'000 && robot->Read(&frame); ++frames) {
      if (frame.has_request_message()) {
        bytes[frame.stream_id()] += frame.request_message().data().size();
      }
      if (frame.has_more_request_data()) {
        bytes[frame.stream_id()] += frame.more_request_data().size();
      }
    }
    return bytes;
  };

  auto greedy = tunnel->StartCall("/svc.S/Upload");
  ASSERT_NE(greedy, nullptr);
  int accepted = 0;
  while (accepted < 200 && greedy->SendMessage(message, grpctunnel::wire::kMaxChunk)) ++accepted;
  EXPECT_LT(accepted, 200) << "the queue took every message";
  EXPECT_LE(tunnel->unsent_bytes(), kLimit + 2 * message.size());
  const std::map<int64_t, std::size_t> greedy_bytes = {
      {greedy->stream_id(), accepted * message.size()}};
  EXPECT_EQ(read(greedy_bytes), greedy_bytes);

  // The paced sender sends its next message from the last one's `sent`.
  auto paced = tunnel->StartCall("/svc.S/Upload");
  ASSERT_NE(paced, nullptr);
  base::Mutex mu;
  base::CondVar cv;
  int paced_sent = 0;  // guarded by mu
  std::function<void(bool)> next = [&](bool ok) {
    base::MutexLock lock(mu);
    if (!ok) return;
    if (++paced_sent < kPaced) {
      EXPECT_TRUE(paced->SendMessage(message, grpctunnel::wire::kMaxChunk, next));
    }
    cv.NotifyAll();
  };
  ASSERT_TRUE(paced->SendMessage(message, grpctunnel::wire::kMaxChunk, next));
  const std::map<int64_t, std::size_t> paced_bytes = {
      {paced->stream_id(), kPaced * message.size()}};
  EXPECT_EQ(read(paced_bytes), paced_bytes);
  {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu);
    while (paced_sent < kPaced && cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_EQ(paced_sent, kPaced);
  }
  EXPECT_TRUE(tunnel->End(grpc::Status::OK));
  EXPECT_TRUE(robot->DrainAndFinish().ok());
}

// A robot that never answers a cancel: the call still ends, with CANCELLED,
// once the grace is over, and lets go of everything it held; a close that
// comes after that is a stray, and the tunnel goes on.
TEST_F(CloudPeerTest, ACancelledCallEndsAfterTheGraceWhenTheRobotNeverCloses) {
  PeerOptions options = Options();
  options.cancel_grace = 200ms;
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  CloseCount closes;
  auto observer = std::make_shared<HoldingObserver>(&closes);
  auto observed = tunnel->StartCall("/svc.S/M", {}, {.observer = observer});
  auto blocking = tunnel->StartCall("/svc.S/M");
  ASSERT_TRUE(observed && blocking);
  observer->Hold(observed);
  std::weak_ptr<HoldingObserver> weak_observer = observer;
  observer.reset();
  ClientToServer frame;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());
  // One call partly answered (headers and the first of three frames).
  const int64_t id = blocking->stream_id();
  ASSERT_TRUE(robot->Write(testing::HeadersFrame(id, {})));
  ASSERT_TRUE(robot->Write(testing::MessageFrames(id, std::string(40000, 'p'), 16384).front()));
  ASSERT_TRUE(blocking->WaitHeaders(kWait));

  EXPECT_TRUE(observed->Cancel());
  EXPECT_TRUE(blocking->Cancel());
  const int64_t observed_id = observed->stream_id();
  observed.reset();  // the observer holds it now
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(robot->Read(&frame) && frame.has_cancel());

  auto end = blocking->WaitClose(kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.error_code(), grpc::StatusCode::CANCELLED) << end->status.error_message();
  EXPECT_FALSE(end->close_received);
  EXPECT_TRUE(closes.WaitFor(1));
  EXPECT_TRUE(closes.WaitGone(1)) << "the observer and the call it held are gone";
  EXPECT_TRUE(weak_observer.expired());
  EXPECT_EQ(tunnel->held_bytes(), 0u);

  // Late answers are strays; the stream IDs are free; the tunnel serves on.
  ASSERT_TRUE(robot->Write(testing::CloseFrame(id, {}, std::nullopt)));
  auto again = tunnel->StartCall("/svc.S/M", {}, {.stream_id = observed_id});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());
  ASSERT_TRUE(robot->Write(testing::CloseFrame(observed_id, {}, std::nullopt)));
  auto again_end = again->WaitClose(kWait);
  ASSERT_TRUE(again_end);
  EXPECT_TRUE(again_end->close_received && again_end->status.ok());
  auto strays = tunnel->TakeStrayFrames();
  ASSERT_EQ(strays.size(), 1u);
  EXPECT_EQ(strays[0].stream_id(), id);
  EXPECT_TRUE(tunnel->End(grpc::Status::OK));
  EXPECT_TRUE(robot->DrainAndFinish().ok());
}

// One connection carries a few tunnels at once; a robot that opens more
// waits until one ends.
TEST_F(CloudPeerTest, OneConnectionCarriesAtMostItsShareOfTunnels) {
  PeerOptions options = Options();
  options.max_tunnels_per_connection = 2;
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;
  auto first = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, RobotOptions{});
  auto first_tunnel = peer_->AcceptTunnel(kWait);
  ASSERT_NE(first_tunnel, nullptr);
  FakeRobot second(peer_->port(), pki_->ca.cert_pem, {.channel = first->channel()});
  ASSERT_NE(peer_->AcceptTunnel(kWait), nullptr);
  // gRPC holds the robot's third call (the opening blocks) until there is room.
  std::unique_ptr<FakeRobot> third;
  std::thread opening([&] {
    third = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem,
                                        RobotOptions{.channel = first->channel()});
  });
  EXPECT_EQ(peer_->AcceptTunnel(500ms), nullptr) << "a third tunnel on one connection";
  EXPECT_TRUE(first_tunnel->End(grpc::Status::OK));
  EXPECT_TRUE(first->DrainAndFinish().ok());
  EXPECT_NE(peer_->AcceptTunnel(kWait), nullptr) << "the third, once the first is over";
  opening.join();
}

// What gRPC would buffer for a robot before any limit of the tunnel sees it:
// a compressed message (which may expand to many MiB) and an oversized
// frame each end the tunnel, before the frame reaches it.
TEST_F(CloudPeerTest, CompressedAndOversizedFramesEndTheTunnel) {
  grpc::ChannelArguments gzip;
  gzip.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  struct Case {
    const char* name;
    grpc::ChannelArguments channel_args;
    std::size_t data_bytes;
    bool delivered;
  };
  const Case cases[] = {
      {"a frame of 64 KiB", {}, 64 << 10, true},
      {"a frame past the bound", {}, CloudPeer::kMaxRobotFrameBytes + 1, false},
      {"a compressed frame", gzip, 1 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot robot(peer_->port(), pki_->ca.cert_pem, {.channel_args = c.channel_args});
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    ServerToClient frame;
    frame.set_stream_id(1);
    frame.set_more_response_data(std::string(c.data_bytes, 'z'));
    robot.Write(frame);
    RecvOutcome outcome;
    auto received = tunnel->Recv(kWait, &outcome);
    EXPECT_EQ(received.has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_TRUE(tunnel->End(grpc::Status::OK));
      EXPECT_TRUE(robot.DrainAndFinish().ok());
    } else {
      EXPECT_EQ(outcome, RecvOutcome::kEnded);
      const grpc::Status status = robot.DrainAndFinish();
      EXPECT_FALSE(status.ok());
      EXPECT_TRUE(tunnel->WaitDone(kWait));
    }
  }
}

// Connections that carry no tunnel are closed: one whose tunnel has ended,
// and one that never finishes its TLS handshake.
TEST_F(CloudPeerTest, ConnectionsWithoutATunnelAreClosed) {
  PeerOptions options = Options();
  options.idle_connection_timeout = 300ms;
  options.handshake_timeout = 300ms;
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;

  FakeRobot robot(peer_->port(), pki_->ca.cert_pem, RobotOptions{});
  auto tunnel = peer_->AcceptTunnel(kWait);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_TRUE(tunnel->End(grpc::Status::OK));
  EXPECT_TRUE(robot.DrainAndFinish().ok());
  // The peer's GOAWAY takes the robot's channel out of READY.
  const auto deadline = std::chrono::system_clock::now() + kWait;
  auto state = robot.channel()->GetState(false);
  while (state == GRPC_CHANNEL_READY && robot.channel()->WaitForStateChange(state, deadline)) {
    state = robot.channel()->GetState(false);
  }
  EXPECT_NE(state, GRPC_CHANNEL_READY) << "the idle connection is still open";

  // A socket that connects and says nothing.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(peer_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  pollfd closed{.fd = fd, .events = POLLIN, .revents = 0};
  const int ready = poll(&closed, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  char byte;
  EXPECT_EQ(ready, 1);
  EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "the peer closed the silent connection";
  close(fd);
}

// With a robots' CA, only robots with a certificate from it get in, each
// named by its certificate; without one, robots are named by nothing.
TEST_F(CloudPeerTest, RobotsProveWhoTheyAreWithACertificateFromTheRobotsCa) {
  std::string error;
  auto robot_ca = MakeCertificateAuthority("robots' CA", &error);
  auto other_ca = MakeCertificateAuthority("another CA", &error);
  ASSERT_TRUE(robot_ca && other_ca) << error;
  auto enrolled = MakeClientCertificate(*robot_ca, "rb-7", &error);
  auto stranger = MakeClientCertificate(*other_ca, "rb-7", &error);
  ASSERT_TRUE(enrolled && stranger) << error;

  {
    FakeRobot robot(peer_->port(), pki_->ca.cert_pem, {.client_certificate = *enrolled});
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->robot_identity(), "") << "the peer asks for no certificate";
  }

  PeerOptions options = Options();
  options.robot_ca_pem = robot_ca->cert_pem;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;
  struct Case {
    const char* name;
    std::optional<CertAndKey> certificate;
    bool admitted;
  };
  const Case cases[] = {
      {"a certificate from the robots' CA", *enrolled, true},
      {"no certificate", std::nullopt, false},
      {"a certificate from another CA", *stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot robot(peer_->port(), pki_->ca.cert_pem, {.client_certificate = c.certificate});
    if (c.admitted) {
      auto tunnel = peer_->AcceptTunnel(kWait);
      ASSERT_NE(tunnel, nullptr);
      EXPECT_EQ(tunnel->robot_identity(), "rb-7");
      EXPECT_TRUE(tunnel->End(grpc::Status::OK));
      EXPECT_TRUE(robot.DrainAndFinish().ok());
    } else {
      EXPECT_EQ(robot.DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_TRUE(peer_->Tunnels().empty());
    }
  }
}

}  // namespace
}  // namespace robotagent::cloud
