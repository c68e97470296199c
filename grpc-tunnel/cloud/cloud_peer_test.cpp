// The cloud peer against the fake robot: the robot side of every exchange
// is written frame by frame.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "google/rpc/status.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/cloud/testing/peer_test_fixture.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud {
namespace {

using testing::CloseFrame;
using testing::CloudPeerTest;
using testing::FakeRobot;
using testing::FirstValueOf;
using testing::HeadersFrame;
using testing::kWait;
using testing::MessageFrames;
using testing::RecordingObserver;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;
using namespace std::chrono_literals;
namespace wire = grpctunnel::wire;

// Takes one tunnel through its whole life with raw frames and no call objects: opening metadata, a
// frame down, several up, the robot's half-close, a cloud frame after that, and the cloud's End.
// ID -5 was never given to a call, so its frames come out of Recv.
TEST_F(CloudPeerTest, SeesOpeningMetadataAndPassesFramesBothWaysInOrder) {
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot, {{"hostname", {"rb-17"}},
                                 {"services", {R"({"robot_ping.RobotPingService":"1"})"}},
                                 {"robotname", {"kitchen"}}});
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(MetadataValues(tunnel->opening_metadata(), "hostname"),
            std::vector<std::string>{"rb-17"});
  EXPECT_EQ(MetadataValues(tunnel->opening_metadata(), "services"),
            std::vector<std::string>{R"({"robot_ping.RobotPingService":"1"})"});
  EXPECT_EQ(MetadataValues(tunnel->opening_metadata(), "robotname"),
            std::vector<std::string>{"kitchen"});
  EXPECT_NE(tunnel->peer().find("127.0.0.1"), std::string::npos) << tunnel->peer();
  EXPECT_EQ(peer_->Tunnels().size(), 1u);

  // Cloud to robot.
  ClientToServer sent;
  sent.set_stream_id(-5);
  sent.mutable_new_stream()->set_method_name("/robot_ping.RobotPingService/Ping");
  (*sent.mutable_new_stream()->mutable_request_headers()->mutable_md())["Key"].add_val("v");
  ASSERT_TRUE(tunnel->Send(sent));
  ClientToServer received;
  ASSERT_TRUE(robot->Read(&received));
  // Comparing serialized bytes covers the negative ID and the headers at once. It relies on the
  // header map holding one key, since protobuf does not promise an order for map entries.
  EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());

  // Robot to cloud, then the robot's half-close.
  std::vector<ServerToClient> frames = {HeadersFrame(-5, {{"a", {"1"}}})};
  // A chunk size of 2 cuts "hello" into "he", "ll" and "o", so with the headers and the close five
  // frames go up, and their order can be checked.
  for (const auto& frame : MessageFrames(-5, "hello", 2)) frames.push_back(frame);
  frames.push_back(CloseFrame(-5, {}, std::nullopt));
  for (const auto& frame : frames) ASSERT_TRUE(robot->Write(frame));
  // The half-close goes out before the cloud has read anything, so Recv has to hand over the
  // waiting frames before it reports the end.
  ASSERT_TRUE(robot->WritesDone());
  for (const auto& expected : frames) {
    RecvOutcome outcome;
    auto frame = tunnel->Recv(kWait, &outcome);
    ASSERT_TRUE(frame);
    EXPECT_EQ(outcome, RecvOutcome::kFrame);
    EXPECT_EQ(frame->SerializeAsString(), expected.SerializeAsString());
  }
  RecvOutcome outcome;
  // A missing frame alone does not say why none came; the outcome must name the end of the stream.
  EXPECT_FALSE(tunnel->Recv(kWait, &outcome));
  EXPECT_EQ(outcome, RecvOutcome::kEnded);
  EXPECT_TRUE(tunnel->robot_closed());

  // The cloud can still send after the robot's half-close.
  EXPECT_TRUE(tunnel->Send(sent));
  EXPECT_TRUE(robot->Read(&received));
  // The cloud sets the status first, the robot then drains its stream to collect it, and after
  // that WaitDone can see the tunnel over. From then on Send returns false.
  EXPECT_TRUE(tunnel->End(grpc::Status::OK));
  EXPECT_TRUE(robot->DrainAndFinish().ok());
  EXPECT_TRUE(tunnel->WaitDone(kWait));
  EXPECT_FALSE(tunnel->Send(sent));
}

TEST_F(CloudPeerTest, EndReachesTheRobotAsEndOfStreamOrItsError) {
  const grpc::Status cases[] = {
      grpc::Status::OK,
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "robot not enrolled"),
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud restarting"),
  };
  // A tunnel can be ended just once, so each status needs a robot and a tunnel of its own.
  for (const auto& status : cases) {
    SCOPED_TRACE(status.error_message());
    std::unique_ptr<FakeRobot> robot;
    auto tunnel = Connect(&robot);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_TRUE(tunnel->End(status));
    EXPECT_FALSE(tunnel->End(status)) << "a tunnel ends once";
    ClientToServer frame;
    // The cloud sent no frames, so the first read already meets the end of the stream; the status
    // itself is seen only when the robot finishes its call.
    EXPECT_FALSE(robot->Read(&frame));
    grpc::Status seen = robot->DrainAndFinish();
    EXPECT_EQ(seen.error_code(), status.error_code());
    EXPECT_EQ(seen.error_message(), status.error_message());
    EXPECT_TRUE(tunnel->WaitDone(kWait));
  }
}

// Each case answers one unary call by hand: checks the request frames, then
// sends headers, the responses cut into 16 KiB frames and the close.
struct UnaryCase {
  const char* name;
  std::string request;
  // Each entry is one whole message. An empty list means the robot sends no message at all, while
  // {""} means it sends one message of zero bytes.
  std::vector<std::string> responses;
  // When unset, the close frame carries no status, and the call still counts as OK.
  std::optional<google::rpc::Status> status;
  // UnaryCall parses the response into a message of the caller's.
  bool parse;
  // The status the caller should see. It can differ from the one in the close: the two kInternal
  // cases end with a close that has no status, and the failure is found on the cloud side.
  grpc::StatusCode code;
};

TEST_F(CloudPeerTest, UnaryCallReassemblesTheResponseAndMapsTheClose) {
  google::rpc::Status not_found;
  not_found.set_code(grpc::StatusCode::NOT_FOUND);
  not_found.set_message("no such robot part");
  google::rpc::Status explicit_ok;  // a status present with code 0 still means OK
  google::rpc::Status large;        // a response to parse, spanning three frames
  large.set_code(7);
  large.set_message(std::string(40000, 'r'));
  const grpc::StatusCode kOk = grpc::StatusCode::OK;
  const grpc::StatusCode kInternal = grpc::StatusCode::INTERNAL;

  // With 16384-byte chunks, the 40000-byte response travels as 16384 + 16384 + 7232. A lone 0xff
  // byte cannot parse because it is an unfinished varint. In "two responses" both messages would
  // parse by themselves, as empty input is a valid message, so the error has to come from there
  // being two.
  const UnaryCase cases[] = {
      {"one frame", "ping", {"pong"}, std::nullopt, false, kOk},
      {"three frames", "ping", {std::string(40000, 'x')}, std::nullopt, false, kOk},
      {"empty response", "ping", {""}, explicit_ok, false, kOk},
      {"error status", "ping", {}, not_found, false, grpc::StatusCode::NOT_FOUND},
      {"error status after a response",
       "ping",
       {"pong"},
       not_found,
       false,
       grpc::StatusCode::NOT_FOUND},
      {"parsed from its frames",
       std::string(70000, 'q'),
       {large.SerializeAsString()},
       std::nullopt,
       true,
       kOk},
      {"does not parse", "ping", {"\xff"}, std::nullopt, true, kInternal},
      {"two responses", "ping", {large.SerializeAsString(), ""}, std::nullopt, true, kInternal},
  };
  // All cases share one tunnel, so a frame left over from one call would upset a later case or
  // turn up in the stray check at the end.
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UnaryCall blocks until the call is over, so the robot has to answer from another thread. A
    // failing ASSERT in here leaves only this lambda, not the test, and the join below still
    // works.
    std::thread robot_side([&] {
      ClientToServer open, request, half_close;
      // A unary call puts three frames on the wire in this order: new stream, request, half-close.
      ASSERT_TRUE(robot->Read(&open) && robot->Read(&request) && robot->Read(&half_close));
      ASSERT_TRUE(open.has_new_stream());
      EXPECT_EQ(open.new_stream().method_name(), "/robot_ping.RobotPingService/Ping");
      EXPECT_EQ(grpctunnel::fromProto(&open.new_stream().request_headers()),
                (Metadata{{"k", {"v1", "v2"}}}));
      // The request travels whole, in one frame.
      ASSERT_TRUE(request.has_request_message());
      // The envelope's size is that of the whole message. Here it equals the data in the frame,
      // even for the 70000-byte request, because UnaryCall does not cut requests into chunks.
      EXPECT_EQ(request.request_message().size(), static_cast<int32_t>(c.request.size()));
      EXPECT_EQ(request.request_message().data(), c.request);
      EXPECT_TRUE(half_close.has_half_close());
      EXPECT_EQ(request.stream_id(), open.stream_id());
      EXPECT_EQ(half_close.stream_id(), open.stream_id());
      // The tunnel picks the ID, so the robot learns it from the opening frame and puts it on each
      // frame of its answer.
      const int64_t id = open.stream_id();
      robot->Write(HeadersFrame(id, {{"h", {"1"}}}));
      for (const auto& response : c.responses) {
        for (const auto& frame : MessageFrames(id, response, 16384)) robot->Write(frame);
      }
      robot->Write(CloseFrame(id, {{"t", {"2"}}}, c.status));
    });
    google::rpc::Status parsed;
    // With a message to parse into, the response bytes go there and result.response stays empty;
    // with null they are returned in result.response.
    UnaryResult result =
        tunnel->UnaryCall("/robot_ping.RobotPingService/Ping", std::string(c.request),
                          {{"k", {"v1", "v2"}}}, kWait, c.parse ? &parsed : nullptr);
    // The join comes before the checks, so the robot side is finished with the case and the stream
    // before the next round starts. A thread still joinable at its destruction would end the
    // process.
    robot_side.join();
    EXPECT_EQ(result.status.error_code(), c.code) << result.status.error_message();
    if (c.code == kOk && c.parse) {
      EXPECT_EQ(parsed.code(), large.code());
      EXPECT_EQ(parsed.message(), large.message());
    } else if (c.code == kOk) {
      // Also covers the empty response, where the expected string is "" and the status is present
      // with code 0.
      EXPECT_EQ(result.response, c.responses.front());
    } else if (c.status) {
      EXPECT_EQ(result.status.error_message(), c.status->message());
    }
    // A failed call gives no response bytes, even if a message came first: the "pong" sent before
    // NOT_FOUND is dropped.
    if (c.parse || c.code != kOk) {
      EXPECT_TRUE(result.response.empty());
    }
    // Headers and trailers reach the caller on failure too, including the cases where the cloud
    // side turned an OK close into INTERNAL.
    EXPECT_EQ(result.headers, (Metadata{{"h", {"1"}}}));
    EXPECT_EQ(result.trailers, (Metadata{{"t", {"2"}}}));
  }
  EXPECT_TRUE(tunnel->TakeStrayFrames().empty());
}

TEST_F(CloudPeerTest, CallsChunkRequestsNumberStreamsAndTellFrameRuleBreaches) {
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  auto first = tunnel->StartCall("/svc.S/Bidi");
  auto second = tunnel->StartCall("/svc.S/Bidi");
  // A caller may choose its own stream ID. The two automatic IDs before it are consecutive, and a
  // live ID cannot be taken again: the second request for 77 returns null.
  auto chosen = tunnel->StartCall("/svc.S/Bidi", {}, 77);
  ASSERT_TRUE(first && second && chosen);
  EXPECT_EQ(first->stream_id() + 1, second->stream_id());
  EXPECT_EQ(chosen->stream_id(), 77);
  EXPECT_EQ(tunnel->StartCall("/svc.S/Bidi", {}, 77), nullptr) << "ID 77 is live";

  ClientToServer frame;
  // Three opening frames are read for four StartCall attempts. The next frame read has to be the
  // request, so the refused call wrote nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());

  // A 20-byte request in chunks of 8: 8 in the envelope, then 8 and 4.
  ASSERT_TRUE(first->SendMessage(std::string(20, 'r'), 8));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(robot->Read(&frame));
    EXPECT_EQ(frame.stream_id(), first->stream_id());
    if (i == 0) {
      ASSERT_TRUE(frame.has_request_message());
      // The envelope announces all 20 bytes though it carries 8 of them; the receiver needs the
      // total to know when the message is complete.
      EXPECT_EQ(frame.request_message().size(), 20);
      sizes.push_back(frame.request_message().data().size());
    } else {
      sizes.push_back(frame.more_request_data().size());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));

  // Two streamed messages on the first call; a continuation without an
  // envelope on the second; frames after the first call's close are strays.
  const int64_t id = first->stream_id();
  robot->Write(HeadersFrame(id, {}));
  // "alpha" in chunks of 3 travels as "alp" and "ha", while "beta" fits in one frame. ReadMessage
  // must return both whole, whatever the cut.
  for (const auto& f : MessageFrames(id, "alpha", 3)) robot->Write(f);
  for (const auto& f : MessageFrames(id, "beta", 100)) robot->Write(f);
  robot->Write(CloseFrame(id, {}, std::nullopt));
  // The call was closed by the frame before, so these headers belong to no live call.
  robot->Write(HeadersFrame(id, {}));
  ServerToClient stray_data;
  // The second call is still open, so this frame is a breach of that call's rules and not a stray.
  stray_data.set_stream_id(second->stream_id());
  stray_data.set_more_response_data("zz");
  robot->Write(HeadersFrame(second->stream_id(), {}));
  robot->Write(stray_data);
  robot->Write(CloseFrame(second->stream_id(), {}, std::nullopt));

  EXPECT_EQ(first->ReadMessage(kWait), "alpha");
  EXPECT_EQ(first->ReadMessage(kWait), "beta");
  ReadOutcome outcome;
  // Both messages are consumed and the close has arrived, so the missing result means the end of
  // the call and not a slow robot.
  EXPECT_FALSE(first->ReadMessage(kWait, &outcome));
  EXPECT_EQ(outcome, ReadOutcome::kClosed);
  auto end = first->WaitClose(kWait);
  ASSERT_TRUE(end);
  // The close had no status field: the result is OK, and status_present lets a caller tell that
  // from an explicit OK.
  EXPECT_TRUE(end->close_received && end->status.ok() && !end->status_present);
  EXPECT_TRUE(first->Violations().empty());

  // The robot wrote this close after the late headers. Frames are handled in order, so once it is
  // seen the stray list below is settled as well.
  ASSERT_TRUE(second->WaitClose(kWait));
  EXPECT_EQ(second->Violations(),
            std::vector<std::string>{"more response data without a response message envelope"});
  auto strays = tunnel->TakeStrayFrames();
  ASSERT_EQ(strays.size(), 1u);
  EXPECT_EQ(strays[0].stream_id(), id);

  // The tunnel's end closes the call still open.
  robot->WritesDone();
  auto lost = chosen->WaitClose(kWait);
  ASSERT_TRUE(lost);
  // The robot never closed call 77. The tunnel makes up an UNAVAILABLE status for it, and
  // close_received tells this apart from a robot that sent that status itself.
  EXPECT_FALSE(lost->close_received);
  EXPECT_EQ(lost->status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(tunnel->StartCall("/svc.S/Bidi"), nullptr);
}

TEST_F(CloudPeerTest, RobotRefusesServerItCannotVerify) {
  std::string error;
  auto other_ca = MakeCertificateAuthority("unrelated CA", &error);
  ASSERT_TRUE(other_ca) << error;
  // Signed by the CA the robot trusts, so only the host name can make the check fail.
  auto wrong_name =
      MakeServerCertificate(pki_->ca, "elsewhere", {{"elsewhere.example"}, {}}, &error);
  ASSERT_TRUE(wrong_name) << error;
  auto misnamed_peer = CloudPeer::Start(
      {.server_cert_pem = wrong_name->cert_pem, .server_key_pem = wrong_name->key_pem}, &error);
  ASSERT_NE(misnamed_peer, nullptr) << error;

  struct Case {
    const char* name;
    CloudPeer* peer;
    // The root certificate in PEM form that the robot checks the server against.
    std::string robot_trusts;
  };
  const Case cases[] = {
      {"server signed by a CA the robot does not trust", peer_.get(), other_ca->cert_pem},
      {"server certificate for another name", misnamed_peer.get(), pki_->ca.cert_pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The robot is built directly because no tunnel will arrive to be accepted. The handshake
    // fails on its side, which gRPC reports as UNAVAILABLE, and the peer must list nothing.
    FakeRobot robot(c.peer->port(), c.robot_trusts, {{"hostname", {"rb-1"}}}, kWait);
    EXPECT_EQ(robot.DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(c.peer->Tunnels().empty());
  }
}

TEST_F(CloudPeerTest, ShutdownEndsTunnelsAndWakesAcceptors) {
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  auto call = tunnel->StartCall("/svc.S/M");
  ASSERT_NE(call, nullptr);
  // The thread may already be waiting when Shutdown runs or may call AcceptTunnel only afterwards;
  // null is the right answer either way.
  std::thread acceptor([&] { EXPECT_EQ(peer_->AcceptTunnel(kWait), nullptr); });
  peer_->Shutdown();
  acceptor.join();
  // Checked without a wait: by the time Shutdown returns, the tunnel must already be over.
  EXPECT_TRUE(tunnel->done());
  EXPECT_EQ(robot->DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
  auto end = call->WaitClose(kWait);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->close_received);
  EXPECT_TRUE(peer_->Tunnels().empty());
}

// What a user that follows the robots without polling relies on: the
// arrival callback sees each tunnel once it is listed, and the close callback
// runs once for each way a robot's side ends (half-close, a broken
// connection), and at once for a tunnel already over.
TEST_F(CloudPeerTest, ArrivalAndRobotCloseCallbacksFollowEveryTunnel) {
  // The fixture's peer was started without an arrival callback, and the callback is part of the
  // start options, so another peer takes its place.
  peer_->Shutdown();
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> events;  // guarded by mu
  auto add = [&](std::string event) {
    base::MutexLock lock(mu);
    events.push_back(std::move(event));
    cv.NotifyAll();
  };
  // Waits until at least count events are there or kWait has passed, then returns a copy made
  // under the lock. On a timeout the caller's comparison fails and shows what did arrive, so the
  // test does not hang.
  auto wait_for = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu);
    while (events.size() < count && cv.WaitUntil(mu, deadline)) {
    }
    return events;
  };
  PeerOptions options{.server_cert_pem = pki_->server.cert_pem,
                      .server_key_pem = pki_->server.key_pem};
  options.on_tunnel = [&](const std::shared_ptr<Tunnel>& tunnel) {
    // Calls back into the peer from inside its own callback, so the callback must not run under a
    // lock that Tunnels needs. No robot connects until peer_ has been assigned below.
    const bool listed = !peer_->Tunnels().empty();
    add("arrived " + FirstValueOf(tunnel->opening_metadata(), "hostname") +
        (listed ? " listed" : " unlisted"));
    // The name is captured by value, because this callback runs after the arrival callback has
    // returned.
    tunnel->OnRobotClosed([&add, name = FirstValueOf(tunnel->opening_metadata(), "hostname")] {
      add("closed " + name);
    });
  };
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;

  auto half_closing = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem,
                                                  Metadata{{"hostname", {"a"}}}, kWait);
  EXPECT_EQ(wait_for(1), (std::vector<std::string>{"arrived a listed"}));
  ASSERT_TRUE(half_closing->WritesDone());
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"arrived a listed", "closed a"}));

  auto dropped = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem,
                                             Metadata{{"hostname", {"b"}}}, kWait);
  EXPECT_EQ(wait_for(3).back(), "arrived b listed");
  // The arrival callback does not use up tunnels: AcceptTunnel still hands out both, oldest first,
  // even though a's robot has already half-closed.
  auto tunnel = peer_->AcceptTunnel(kWait);  // a's
  tunnel = peer_->AcceptTunnel(kWait);       // b's
  ASSERT_NE(tunnel, nullptr);
  dropped.reset();  // cancels the robot's call, as a broken connection does
  EXPECT_EQ(wait_for(4).back(), "closed b");
  ASSERT_TRUE(tunnel->WaitDone(kWait));
  // The tunnel is over by now, so no later event could trigger this callback; registering it has
  // to run it.
  tunnel->OnRobotClosed([&] { add("late"); });
  EXPECT_EQ(wait_for(5).back(), "late");
  // Exactly five events: two arrivals, one close for each robot and the late one, so no close was
  // reported twice so far.
  EXPECT_EQ(wait_for(5).size(), 5u);
}

TEST_F(CloudPeerTest, ObservedCallsGetEventsInOrderAndTheTunnelEndClosesThem) {
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  auto answered = std::make_shared<RecordingObserver>();
  auto left_open = std::make_shared<RecordingObserver>();
  auto first = tunnel->StartCall("/svc.S/Bidi", {}, std::nullopt, answered);
  auto second = tunnel->StartCall("/svc.S/Bidi", {}, std::nullopt, left_open);
  ASSERT_TRUE(first && second);
  ClientToServer frame;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());

  google::rpc::Status not_found;
  not_found.set_code(grpc::StatusCode::NOT_FOUND);
  const int64_t id = first->stream_id();
  robot->Write(HeadersFrame(id, {{"h", {"1"}}}));
  for (const auto& f : MessageFrames(id, "alpha", 2)) robot->Write(f);
  for (const auto& f : MessageFrames(id, "beta", 100)) robot->Write(f);
  robot->Write(CloseFrame(id, {}, not_found));
  // The number is the gRPC status code, 5 for NOT_FOUND. Messages are reported whole, so the three
  // chunks of "alpha" make one event.
  EXPECT_EQ(answered->Wait(4), (std::vector<std::string>{"headers 1", "message alpha",
                                                         "message beta", "close 5 received"}));
  // The events went to the observer, not to the blocking waits; the end is seen by both.
  ReadOutcome outcome;
  // No waiting time is needed, as the observer has already been told of the close.
  EXPECT_FALSE(first->ReadMessage(0ms, &outcome));
  EXPECT_EQ(outcome, ReadOutcome::kClosed);
  auto end = first->WaitClose(0ms);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.error_code(), grpc::StatusCode::NOT_FOUND);

  robot->WritesDone();
  // 14 is UNAVAILABLE, and "lost" marks a call that ended without a close frame from the robot.
  EXPECT_EQ(left_open->Wait(1), std::vector<std::string>{"close 14 lost"});
  // Asks for a fifth event that must not come: the tunnel's end may not close a call again that
  // the robot has already closed.
  EXPECT_EQ(answered->Wait(5).size(), 4u) << "a call closes once";
}

TEST_F(CloudPeerTest, SendMessageTellsWhenItsFramesAreWrittenAndFailsOnceTheTunnelEnds) {
  std::unique_ptr<FakeRobot> robot;
  auto tunnel = Connect(&robot);
  ASSERT_NE(tunnel, nullptr);
  auto call = tunnel->StartCall("/svc.S/Upload");
  ASSERT_NE(call, nullptr);
  base::Mutex mu;
  base::CondVar cv;
  std::vector<bool> settled;
  // The 40000 bytes go out in three frames, but the callback speaks for the message as a whole and
  // must run once.
  ASSERT_TRUE(call->SendMessage(std::string(40000, 'u'), 16384, [&](bool written) {
    base::MutexLock lock(mu);
    settled.push_back(written);
    cv.NotifyAll();
  }));
  {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu);
    // The robot has not read anything yet, so the callback tells that the frames were written and
    // not that the robot has taken them.
    while (settled.empty() && cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_EQ(settled, std::vector<bool>{true});
  }
  ClientToServer frame;
  std::size_t bytes = 0;
  // Four frames, because the one that opens the call is read here too. It has no request data and
  // adds 0, then come 16384, 16384 and 7232, together 40000.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(robot->Read(&frame));
    bytes += frame.has_request_message() ? frame.request_message().data().size()
                                         : frame.more_request_data().size();
  }
  EXPECT_EQ(bytes, 40000u);

  EXPECT_TRUE(tunnel->End(grpc::Status::OK));
  // End is enough to make the call refuse further sends; the robot need not have finished first.
  EXPECT_FALSE(call->SendMessage("late"));
  EXPECT_FALSE(call->HalfClose());
  EXPECT_TRUE(robot->DrainAndFinish().ok());
}

TEST_F(CloudPeerTest, ACallThatWouldHoldMoreThanItsLimitIsEndedAndCancelled) {
  std::string error;
  auto limited = CloudPeer::Start({.server_cert_pem = pki_->server.cert_pem,
                                   .server_key_pem = pki_->server.key_pem,
                                   .call_buffer_limit = 1000},
                                  &error);
  ASSERT_NE(limited, nullptr) << error;
  struct Case {
    const char* name;
    bool observed;
    std::vector<std::size_t> messages;  // sizes the robot sends, unread
  };
  // With a limit of 1000, one unread message of 600 bytes fits and the second would bring the
  // total to 1200. In the other case a single message announces 2000 bytes, which is too much by
  // itself even with an observer to take it.
  const Case cases[] = {
      {"unread messages past the limit", false, {600, 600}},
      {"one message announced past the limit", true, {2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot robot(limited->port(), pki_->ca.cert_pem, {}, kWait);
    auto tunnel = limited->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    auto observer = std::make_shared<RecordingObserver>();
    auto call =
        tunnel->StartCall("/svc.S/Download", {}, std::nullopt, c.observed ? observer : nullptr);
    ASSERT_NE(call, nullptr);
    ClientToServer frame;
    ASSERT_TRUE(robot.Read(&frame) && frame.has_new_stream());
    robot.Write(HeadersFrame(call->stream_id(), {}));
    for (std::size_t size : c.messages) {
      for (const auto& f : MessageFrames(call->stream_id(), std::string(size, 'd'), 16384)) {
        robot.Write(f);
      }
    }
    // No ReadMessage comes before this, since reading would take messages out of the buffer that
    // the case needs to fill.
    auto end = call->WaitClose(kWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << end->status.error_message();
    // The robot is told to stop with a cancel for this stream alone. The tunnel goes on, as its
    // clean End below shows.
    ASSERT_TRUE(robot.Read(&frame));
    EXPECT_TRUE(frame.has_cancel());
    EXPECT_EQ(frame.stream_id(), call->stream_id());
    if (c.observed) {
      // 8 is RESOURCE_EXHAUSTED. There is no message event, so the oversized message never reached
      // the observer.
      EXPECT_EQ(observer->Wait(2), (std::vector<std::string>{"headers ", "close 8 lost"}));
    }
    EXPECT_TRUE(tunnel->End(grpc::Status::OK));
    EXPECT_TRUE(robot.DrainAndFinish().ok());
  }
}

// The threads of this process.
std::size_t ThreadCount() {
  std::size_t count = 0;
  // On Linux this directory has one entry for each thread of the process. The fake robots run in
  // the same process, so their threads are counted as well.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Skips the "." and ".." entries, which are not threads.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The cloud end must hold thousands of robots: neither a tunnel nor a call
// may cost a thread of its own.
TEST_F(CloudPeerTest, TunnelsAndCallsHoldNoThreadOfTheirOwn) {
  constexpr int kRobots = 16;
  constexpr int kCallsEach = 16;
  std::vector<std::unique_ptr<FakeRobot>> robots(kRobots);
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  for (auto& robot : robots) {
    tunnels.push_back(Connect(&robot));
    ASSERT_NE(tunnels.back(), nullptr);
  }
  // Taken once all tunnels are up, so the difference measured later comes from the calls and not
  // from connecting.
  const std::size_t before = ThreadCount();
  std::vector<std::shared_ptr<TunnelCall>> calls;
  for (auto& tunnel : tunnels) {
    for (int i = 0; i < kCallsEach; ++i) {
      // Even calls get an observer and odd ones use the blocking waits, so both kinds are covered.
      calls.push_back(
          tunnel->StartCall("/svc.S/M", {}, std::nullopt,
                            i % 2 == 0 ? std::make_shared<RecordingObserver>() : nullptr));
      ASSERT_NE(calls.back(), nullptr);
    }
  }
  // Every call open at the robot, and answered with headers: the calls wait.
  for (auto& robot : robots) {
    ClientToServer frame;
    for (int i = 0; i < kCallsEach; ++i) {
      ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());
      robot->Write(HeadersFrame(frame.stream_id(), {}));
    }
  }
  // Steps through the odd calls only, because an observed call sends its headers to the observer
  // and not to WaitHeaders.
  for (std::size_t i = 1; i < calls.size(); i += 2) ASSERT_TRUE(calls[i]->WaitHeaders(kWait));
  // One thread for each of the 256 calls, or even one for each of the 16 tunnels with calls, would
  // reach this bound.
  EXPECT_LT(ThreadCount(), before + kRobots)
      << kRobots << " tunnels with " << kCallsEach << " open calls each";
  for (auto& robot : robots) robot->WritesDone();
  for (auto& call : calls) ASSERT_TRUE(call->WaitClose(kWait));
}

// Would catch a thread (or a few) started per tunnel: the robots' tunnels
// arrive after the first one, each on a connection of its own, and are
// left idle as most of a fleet is.
TEST_F(CloudPeerTest, ArrivingTunnelsStartNoThreads) {
  constexpr int kRobots = 32;
  grpc::ChannelArguments own_connection;
  // Channels with the same target and arguments would otherwise share one connection; a local pool
  // gives each robot its own.
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<FakeRobot>> robots;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  auto connect = [&] {
    robots.push_back(std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, Metadata{},
                                                 kWait, own_connection));
    tunnels.push_back(peer_->AcceptTunnel(kWait));
    return tunnels.back() != nullptr;
  };
  // The first tunnel is connected before counting, so threads that gRPC starts just once are not
  // blamed on the later tunnels.
  ASSERT_TRUE(connect());
  const std::size_t before = ThreadCount();
  for (int i = 1; i < kRobots; ++i) ASSERT_TRUE(connect());
  EXPECT_EQ(peer_->Tunnels().size(), static_cast<std::size_t>(kRobots));
  // The margin of 8 leaves room for gRPC's own threads to vary, while one thread for each of the
  // 31 further tunnels would go well past it.
  EXPECT_LT(ThreadCount(), before + 8) << kRobots - 1 << " more idle tunnels";
  for (auto& robot : robots) robot->WritesDone();
  for (auto& tunnel : tunnels) EXPECT_TRUE(tunnel->WaitRobotClosed(kWait));
}

// With several I/O threads, each with a completion queue of its own,
// tunnels arrive on all of them and are served where they arrived; Shutdown
// still ends them all.
TEST_F(CloudPeerTest, SeveralIoThreadsServeEveryTunnel) {
  PeerOptions options{.server_cert_pem = pki_->server.cert_pem,
                      .server_key_pem = pki_->server.key_pem};
  options.io_threads = 3;
  std::string error;
  peer_ = CloudPeer::Start(options, &error);
  ASSERT_NE(peer_, nullptr) << error;
  grpc::ChannelArguments own_connection;
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  constexpr int kRobots = 6;
  std::vector<std::unique_ptr<FakeRobot>> robots;
  std::vector<std::shared_ptr<TunnelCall>> calls;
  for (int i = 0; i < kRobots; ++i) {
    robots.push_back(std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, Metadata{},
                                                 kWait, own_connection));
    auto tunnel = peer_->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    // Only the call is kept. The tunnel pointer goes out of scope with each round, and the peer
    // has to keep the tunnel going.
    calls.push_back(tunnel->StartCall("/svc.S/M"));
    ASSERT_NE(calls.back(), nullptr);
  }
  // Starts only after all six calls are open, so the tunnels are in use side by side and not one
  // after another.
  for (auto& robot : robots) {
    ClientToServer frame;
    ASSERT_TRUE(robot->Read(&frame) && frame.has_new_stream());
    robot->Write(HeadersFrame(frame.stream_id(), {}));
    robot->Write(CloseFrame(frame.stream_id(), {}, std::nullopt));
  }
  for (auto& call : calls) {
    auto end = call->WaitClose(kWait);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->status.ok()) << end->status.error_message();
  }
  // The calls are closed but no robot has half-closed, so all the tunnels are still listed and
  // Shutdown has something to end.
  EXPECT_EQ(peer_->Tunnels().size(), static_cast<std::size_t>(kRobots));
  peer_->Shutdown();
  EXPECT_TRUE(peer_->Tunnels().empty());
}

// A robot may keep its idle tunnel alive with pings as often as its
// configuration says; the peer accepts them down to min_robot_ping_interval
// and cuts a robot that pings faster.
TEST_F(CloudPeerTest, KeepalivePingsAreAcceptedDownToTheConfiguredInterval) {
  struct Case {
    const char* name;
    std::chrono::milliseconds min_interval;
    bool survives;
  };
  // The robot pings every 300 ms. That is slower than the 200 ms the first peer accepts and much
  // faster than the 5000 ms the second one asks for.
  const Case cases[] = {
      {"pings no faster than accepted", 200ms, true},
      {"pings faster than accepted", 5000ms, false},
  };
  grpc::ChannelArguments pinging;
  pinging.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300);
  pinging.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  pinging.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data in between. With the limit in place an idle
  // robot would hold its pings back, and neither case would test the interval.
  pinging.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto peer = CloudPeer::Start({.server_cert_pem = pki_->server.cert_pem,
                                  .server_key_pem = pki_->server.key_pem,
                                  .min_robot_ping_interval = c.min_interval},
                                 &error);
    ASSERT_NE(peer, nullptr) << error;
    FakeRobot robot(peer->port(), pki_->ca.cert_pem, {}, kWait, pinging);
    auto tunnel = peer->AcceptTunnel(kWait);
    ASSERT_NE(tunnel, nullptr);
    if (c.survives) {
      // Twenty pings' worth of idle time: gRPC's default policy cuts such a
      // robot after about three seconds.
      EXPECT_FALSE(tunnel->WaitDone(6s));
      // Being not done is not enough: a frame sent after the idle time must still get through.
      // Stream 1 belongs to no call, so it comes out of Recv.
      ASSERT_TRUE(robot.Write(HeadersFrame(1, {})));
      EXPECT_TRUE(tunnel->Recv(kWait));
      EXPECT_TRUE(tunnel->End(grpc::Status::OK));
      EXPECT_TRUE(robot.DrainAndFinish().ok());
    } else {
      // Neither side ends this tunnel, so its end and the robot's error status can only come from
      // the connection being cut.
      EXPECT_TRUE(tunnel->WaitDone(kWait));
      EXPECT_FALSE(robot.DrainAndFinish().ok());
    }
  }
}

}  // namespace
}  // namespace robotagent::cloud
