// robot-cloud's commands against a fake robot that serves ping and server
// reflection by hand, frame by frame, answering reflection from this test
// binary's own schema registry.
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "cloud/robot_ping.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tools/robot-cloud/commands.h"

namespace robotagent::robotcloud {
namespace {

using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using ::grpctunnel::v1::ClientToServer;
using ::grpctunnel::v1::ServerToClient;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Serves one tunnel until the cloud ends it. Each file request is answered
// with that one file only, so the tool has to ask for the imports itself.
class FakeRobot {
 public:
  FakeRobot(int port, const std::string& root_pem, const std::string& hostname) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root_pem;
    channel_ = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(tls));
    stub_ = ::grpctunnel::v1::TunnelService::NewStub(channel_);
    context_.set_deadline(std::chrono::system_clock::now() + kWait);
    context_.AddMetadata("hostname", hostname);
    context_.AddMetadata("robotname", "fake");
    stream_ = stub_->OpenReverseTunnel(&context_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRobot() { thread_.join(); }

 private:
  struct Call {
    std::string method;
    std::string message;
    int64_t size = -1;  // -1: between messages
    std::string last_request;
    bool sent_headers = false;
  };

  void Serve() {
    ClientToServer frame;
    while (stream_->Read(&frame)) {
      const int64_t id = frame.stream_id();
      Call& call = calls_[id];
      if (frame.has_new_stream()) {
        call = Call();
        call.method = frame.new_stream().method_name();
      } else if (frame.has_request_message()) {
        call.size = frame.request_message().size();
        call.message = frame.request_message().data();
      } else if (frame.has_more_request_data()) {
        call.message += frame.more_request_data();
      } else if (frame.has_half_close()) {
        if (call.method == "/robot_ping.RobotPingService/Ping") {
          robot_ping::PingRequest request;
          request.ParseFromString(call.last_request);
          robot_ping::PingResponse response;
          response.set_data(request.data());
          Respond(id, &call, response.SerializeAsString());
        }
        Close(id, &call);
        calls_.erase(id);
        continue;
      }
      if (call.size >= 0 && static_cast<int64_t>(call.message.size()) == call.size) {
        call.last_request = std::move(call.message);
        call.size = -1;
        if (call.method == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo") {
          Respond(id, &call, Reflect(call.last_request));
        }
      }
    }
    stream_->Finish();
  }

  static std::string Reflect(const std::string& bytes) {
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

  void SendHeaders(int64_t id, Call* call) {
    if (call->sent_headers) return;
    call->sent_headers = true;
    ServerToClient frame;
    frame.set_stream_id(id);
    frame.mutable_response_headers();
    stream_->Write(frame);
  }

  void Respond(int64_t id, Call* call, const std::string& bytes) {
    SendHeaders(id, call);
    ServerToClient frame;
    frame.set_stream_id(id);
    frame.mutable_response_message()->set_size(static_cast<int32_t>(bytes.size()));
    frame.mutable_response_message()->set_data(bytes);
    stream_->Write(frame);
  }

  void Close(int64_t id, Call* call) {
    SendHeaders(id, call);
    ServerToClient frame;
    frame.set_stream_id(id);
    frame.mutable_close_stream()->mutable_response_trailers();
    stream_->Write(frame);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::grpctunnel::v1::TunnelService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<ServerToClient, ClientToServer>> stream_;
  std::map<int64_t, Call> calls_;  // used by the serving thread only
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

}  // namespace
}  // namespace robotagent::robotcloud
