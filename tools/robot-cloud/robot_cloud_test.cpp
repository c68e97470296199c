// robot-cloud's commands against the fake robot serving ping and server
// reflection frame by frame, answering reflection from this test binary's
// own schema registry.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "cloud/robot_ping.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "tools/robot-cloud/commands.h"
#include "tools/robot-cloud/expose.h"

namespace robotagent::robotcloud {
namespace {

using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Each file request is answered with that one file only, so the tool has to
// ask for the imports itself.
std::string Reflect(const std::string& bytes) {
  ServerReflectionRequest request;
  request.ParseFromString(bytes);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ServerReflectionResponse response;
  const google::protobuf::FileDescriptor* file = nullptr;
  if (request.has_list_services()) {
    for (const char* name :
         {"grpc.reflection.v1.ServerReflection", "robot_ping.RobotPingService"}) {
      response.mutable_list_services_response()->add_service()->set_name(name);
    }
  } else if (request.has_file_containing_symbol()) {
    file = pool->FindFileContainingSymbol(request.file_containing_symbol());
  } else if (request.has_file_by_filename()) {
    file = pool->FindFileByName(request.file_by_filename());
  }
  if (file != nullptr) {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    response.mutable_file_descriptor_response()->add_file_descriptor_proto(
        proto.SerializeAsString());
  } else if (!request.has_list_services()) {
    response.mutable_error_response()->set_error_code(5);
    response.mutable_error_response()->set_error_message("not found");
  }
  return response.SerializeAsString();
}

std::vector<std::string> Answer(const std::string& method, const std::string& request) {
  if (method == "/robot_ping.RobotPingService/Ping") {
    robot_ping::PingRequest ping;
    ping.ParseFromString(request);
    robot_ping::PingResponse pong;
    pong.set_data(ping.data());
    return {pong.SerializeAsString()};
  }
  if (method == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo") {
    return {Reflect(request)};
  }
  return {};
}

// Serves one tunnel until the cloud ends it.
class FakeRobot {
 public:
  FakeRobot(int port, const std::string& root_pem, const std::string& hostname)
      : robot_(port, root_pem, {{"hostname", {hostname}}, {"robotname", {"fake"}}}, kWait),
        thread_([this] { robot_.ServeCalls(&Answer); }) {}
  ~FakeRobot() { thread_.join(); }

 private:
  cloud::testing::FakeRobot robot_;
  std::thread thread_;
};

class RobotCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto pki = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki) << error;
    ca_pem_ = pki->ca.cert_pem;
    peer_ = cloud::CloudPeer::Start(
        {.server_cert_pem = pki->server.cert_pem, .server_key_pem = pki->server.key_pem}, &error);
    ASSERT_NE(peer_, nullptr) << error;
    settings_.call_timeout = kWait;
    settings_.robot_wait = kWait;
  }

  int Run(const std::string& line, std::string* out, std::string* err) {
    std::ostringstream out_stream, err_stream;
    int code = RunCommand(*peer_, SplitWords(line), settings_, out_stream, err_stream);
    *out = out_stream.str();
    *err = err_stream.str();
    return code;
  }

  std::string ca_pem_;
  std::unique_ptr<cloud::CloudPeer> peer_;
  CommandSettings settings_;
};

TEST_F(RobotCloudTest, CommandsReachTheRobotThroughItsTunnel) {
  FakeRobot robot(peer_->port(), ca_pem_, "rb-7");
  struct Case {
    std::string line;
    int code;
    std::string in_out;  // expected in standard output
    std::string in_err;  // expected in the error output
  };
  const Case cases[] = {
      {"ping", kCommandOk, "pong from #1 rb-7: 4 bytes in", ""},
      {"ping rb-7 hello-robot", kCommandOk, "11 bytes in", ""},
      {"ping #1 x", kCommandOk, "bytes match", ""},
      {"robots", kCommandOk, "    hostname: rb-7\n    robotname: fake\n", ""},
      {"services", kCommandOk, "grpc.reflection.v1.ServerReflection\nrobot_ping.RobotPingService\n",
       ""},
      {"describe robot_ping.PingRequest", kCommandOk, "message PingRequest {", ""},
      {"describe fake robot_ping.RobotPingService", kCommandOk,
       "// cloud/robot_ping.proto (defines robot_ping.RobotPingService)", ""},
      {"describe utils/service_version.proto", kCommandOk, "package utils;", ""},
      {"describe no.such.Thing", kCommandFailed, "", "error 5: not found"},
      {"ping rb-8 x", kCommandFailed, "", "no connected robot is named rb-8"},
      {"describe", kCommandUsage, "", "usage: describe"},
      {"fly", kCommandUsage, "", "unknown command: fly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out, err;
    settings_.robot_wait = c.code == kCommandFailed ? 0ms : kWait;
    EXPECT_EQ(Run(c.line, &out, &err), c.code) << out << err;
    EXPECT_NE(out.find(c.in_out), std::string::npos) << out;
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
  }
  peer_->Shutdown();
}

// In the interactive mode a thread announces each robot as it connects,
// taking it from AcceptTunnel, while the command piped in right after
// start-up waits for a robot. The command must find the robot that connects
// while it waits, and must leave the tunnel to the announcer: either one
// failing shows a command competing for the accept queue.
TEST_F(RobotCloudTest, ACommandWaitingForARobotFindsItAndLeavesItToTheAnnouncer) {
  std::shared_ptr<cloud::Tunnel> announced;
  std::thread announcer([&] { announced = peer_->AcceptTunnel(kWait); });
  std::string out, err;
  int code = -1;
  std::thread command([&] { code = Run("ping", &out, &err); });
  {
    FakeRobot robot(peer_->port(), ca_pem_, "rb-9");
    command.join();
    announcer.join();
    peer_->Shutdown();  // ends the robot's tunnel, so that it can go
  }
  EXPECT_EQ(code, kCommandOk) << err;
  EXPECT_NE(out.find("pong from #1 rb-9"), std::string::npos) << out;
  ASSERT_NE(announced, nullptr) << "the command took the tunnel from the announcer";
  EXPECT_EQ(announced->id(), 1u);
}

TEST_F(RobotCloudTest, CommandsNeedARobot) {
  settings_.robot_wait = 0ms;
  std::string out, err;
  EXPECT_EQ(Run("ping", &out, &err), kCommandFailed);
  EXPECT_EQ(err, "no robot is connected\n");
  EXPECT_EQ(Run("robots", &out, &err), kCommandOk);
  EXPECT_EQ(out, "no robots connected\n");
}

// What --expose passes into the tunnel, and what it gives back to its
// client: gRPC's own headers and the robot selector stay out, and nothing
// gRPC would abort on reaches it.
TEST(ExposeHeadersTest, TransportHeadersAndTheSelectorStayOutOfTheTunnel) {
  const std::multimap<grpc::string_ref, grpc::string_ref> client = {
      {":authority", "127.0.0.1:9"},
      {"grpc-timeout", "1S"},
      {"grpc-accept-encoding", "gzip"},
      {"te", "trailers"},
      {"content-type", "application/grpc"},
      {"user-agent", "grpc-python"},
      {"accept-encoding", "gzip"},
      {"robot", "#1"},
      {"action", "echo"},
      {"trace-bin", "\x01\x02"},
      {"action", "again"},
  };
  EXPECT_EQ(ForwardedRequestHeaders(client),
            (cloud::Metadata{{"action", {"echo", "again"}}, {"trace-bin", {"\x01\x02"}}}));
}

TEST(ExposeHeadersTest, RobotMetadataReturnsLowerCasedWithoutWhatGrpcCannotSend) {
  const cloud::Metadata robot = {
      {"H-Upper", {"x"}},       {"plain", {"a", "b"}},  {"bad value", {"v"}},
      {"ctl", {"line\nbreak"}}, {"blob-bin", {"\xff"}}, {"grpc-status", {"0"}},
      {"content-type", {"x"}},
  };
  EXPECT_EQ(ReturnedMetadata(robot),
            (std::vector<std::pair<std::string, std::string>>{
                {"blob-bin", "\xff"}, {"h-upper", "x"}, {"plain", "a"}, {"plain", "b"}}));
}

TEST(ExposeHeadersTest, PlaintextOnlyOnLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:0", true}, {"127.1.2.3:80", true}, {"localhost:1", true}, {"[::1]:5", true},
      {"0.0.0.0:1", false},  {"[::]:1", false},      {"10.0.0.1:1", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
  }
}

}  // namespace
}  // namespace robotagent::robotcloud
