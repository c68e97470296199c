// robot-cloud's commands against the fake robot serving ping and server
// reflection frame by frame, answering reflection from this test binary's
// own schema registry.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "cloud/robot_ping.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/wire.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "robot-cloud/addresses.h"
#include "robot-cloud/callers.h"
#include "robot-cloud/commands.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/expose.h"
#include "robot-cloud/log_text.h"
#include "robot-cloud/memory.h"
#include "robot-cloud/reflection_client.h"
#include "robot-cloud/robot_record.h"
#include "tests/support/eventually.h"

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
  *response.mutable_original_request() = request;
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

// Answers ping only: a robot whose reflection never answers.
std::vector<std::string> AnswerPingOnly(const std::string& method, const std::string& request) {
  return method == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
             ? std::vector<std::string>{}
             : Answer(method, request);
}

// Serves one tunnel until the cloud ends it.
class FakeRobot {
 public:
  FakeRobot(int port, const std::string& root_pem, const std::string& hostname)
      : FakeRobot(port, root_pem, {{"hostname", {hostname}}, {"robotname", {"fake"}}}) {}
  FakeRobot(int port, const std::string& root_pem, const cloud::Metadata& metadata,
            const cloud::testing::FakeRobot::Answer& answer = &Answer)
      : robot_(port, root_pem, metadata, kWait),
        thread_([this, answer] { robot_.ServeCalls(answer); }) {}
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

// A robot whose reflection never answers: the command ends at its timeout
// with the reason, the call is ended on the robot, and the tunnel still
// serves the next command.
TEST_F(RobotCloudTest, AReflectionCommandEndsAtItsTimeout) {
  FakeRobot robot(peer_->port(), ca_pem_, {{"hostname", {"rb-mute"}}}, &AnswerPingOnly);
  settings_.call_timeout = 300ms;
  std::string out, err;
  EXPECT_EQ(Run("services", &out, &err), kCommandFailed);
  EXPECT_EQ(err, "services of #1 rb-mute: no reflection answer in time\n");
  settings_.call_timeout = kWait;
  EXPECT_EQ(Run("ping", &out, &err), kCommandOk) << err;
  peer_->Shutdown();
}

// A client that speaks server reflection v1alpha only lists and describes
// a robot's services through the gateway, while the robot answers v1 only
// (the fake robot answers nothing else). Fails when the gateway forwards
// the v1alpha method as it is (the robot leaves it unanswered and the
// reads time out), or changes the messages on the way.
TEST_F(RobotCloudTest, AV1alphaReflectionClientListsAndDescribesThroughTheGateway) {
  namespace alpha = grpc::reflection::v1alpha;
  std::string error;
  auto expose = ExposeServer::Start(*peer_, {}, &error);
  ASSERT_NE(expose, nullptr) << error;
  FakeRobot robot(peer_->port(), ca_pem_, "rb-alpha");
  auto stub = alpha::ServerReflection::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(expose->port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  context.AddMetadata("robot", "rb-alpha");
  auto stream = stub->ServerReflectionInfo(&context);
  // One request, one response, on the same stream.
  auto ask = [&](const alpha::ServerReflectionRequest& request) {
    alpha::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Write(request));
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    return response;
  };

  alpha::ServerReflectionRequest list;
  list.set_list_services("*");
  const auto listed = ask(list);
  std::vector<std::string> services;
  for (const auto& service : listed.list_services_response().service()) {
    services.push_back(service.name());
  }
  EXPECT_EQ(services, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                                "robot_ping.RobotPingService"}));

  alpha::ServerReflectionRequest describe;
  describe.set_file_containing_symbol("robot_ping.RobotPingService");
  const auto described = ask(describe);
  ASSERT_EQ(described.file_descriptor_response().file_descriptor_proto_size(), 1)
      << described.DebugString();
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(described.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "cloud/robot_ping.proto");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).name(), "RobotPingService");
  std::vector<std::string> methods;
  for (const auto& method : file.service(0).method()) methods.push_back(method.name());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "Ping"), methods.end());

  alpha::ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("no.such.Thing");
  EXPECT_EQ(ask(unknown).error_response().error_code(), 5);

  EXPECT_TRUE(stream->WritesDone());
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  expose->Shutdown();
  peer_->Shutdown();
}

// A robot whose status code is not one of gRPC's: the operator reads
// UNKNOWN's code with the robot's message, and what the robot sent.
TEST_F(RobotCloudTest, ARobotsCodeOutsideGrpcsReadsAsUnknown) {
  cloud::testing::FakeRobot robot(peer_->port(), ca_pem_, {{"hostname", {"rb-odd"}}}, kWait);
  std::string out, err;
  int code = -1;
  std::jthread command([&] { code = Run("ping", &out, &err); });
  tunnelpb::ClientToServer frame;
  int64_t id = 0;
  for (int frames = 0; frames < 10 && robot.Read(&frame) && !frame.has_half_close(); ++frames) {
    if (frame.has_new_stream()) id = frame.stream_id();
  }
  ASSERT_TRUE(frame.has_half_close()) << frame.DebugString();
  google::rpc::Status status;
  status.set_code(-1);
  status.set_message("odd");
  const grpctunnel::Metadata none;
  ASSERT_TRUE(robot.Write(grpctunnel::wire::CloseFrame(id, &none, &status)));
  command.join();
  EXPECT_EQ(code, kCommandFailed);
  EXPECT_EQ(err,
            "ping #1 rb-odd failed: code 2 (odd) (sent as code -1, which is not a gRPC code)\n");
  peer_->Shutdown();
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
// client: gRPC's own headers, the robot selector, the hop header and the
// caller's credentials (a robot, or whoever holds its name, would get the
// caller's token) stay out, and nothing gRPC would abort on reaches it.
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
      {"robot-cloud-hop", "127.0.0.1:1"},
      {"authorization", "Bearer the-callers-secret"},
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

// Loopback is judged on the parsed address: names that only begin like a
// loopback address, or contain "localhost", are not loopback.
TEST(ExposeHeadersTest, PlaintextOnlyOnLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:0", true},
      {"127.1.2.3:80", true},
      {"127.255.255.254:1", true},
      {"localhost:1", true},
      {"[::1]:5", true},
      {"[::ffff:127.0.0.1]:5", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"0.0.0.0:1", false},
      {"[::]:1", false},
      {"10.0.0.1:1", false},
      {"128.0.0.1:1", false},
      {"127.example.com:1", false},
      {"127.0.0.1.nip.io:1", false},
      {"localhost.example.com:1", false},
      {"mylocalhost:1", false},
      {"[::2]:1", false},
      {"[::1:5", false},
      {"[::1]x:5", false},
      {"[::ffff:10.0.0.1]:5", false},
      {":1", false},
      {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
  }
}

// A node dials only HOST:PORT: gRPC's other targets (a Unix socket, a
// resolver of the caller's choice, a list of addresses) never pass.
TEST(ExposeHeadersTest, NodeAddressesAreHostAndPortOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:7001", true},
      {"node-2.fleet.example:443", true},
      {"[::1]:5", true},
      {"[2001:db8::1]:65535", true},
      {"unix:/run/robot-cloud.sock", false},
      {"unix:///tmp/x:1", false},
      {"unix-abstract:x", false},
      {"dns:///evil.example:443", false},
      {"dns://8.8.8.8/evil.example:443", false},
      {"ipv4:127.0.0.1:1,10.0.0.1:2", false},
      {"vsock:3:5", false},
      {"evil.example", false},
      {"evil.example:0", false},
      {"evil.example:65536", false},
      {"evil.example:080", false},
      {"evil.example:http", false},
      {"evil example:1", false},
      {"[::1:5", false},
      {"[nothost]:5", false},
      {":1", false},
      {"", false},
  };
  for (const auto& [address, ok] : cases) {
    EXPECT_EQ(IsHostPort(address), ok) << address;
  }
}

// ---- Who may call the gateway ----

// Bearer tokens: only a whole known token names its caller (a prefix, a
// longer token, another scheme do not), and no refusal repeats the token.
// The policy: identity, robot glob and method glob must all fit.
TEST(CallersTest, TokensNameCallersAndThePolicySaysWhatTheyMayDo) {
  std::string error;
  auto auth = CallerAuth::Create(
      {.node_ca_pem = "",
       .client_ca_pem = "",
       .tokens =
           "# the gateway's callers\ntok-alice-0123456789 alice\n\n  tok-bob-0123456789xyz bob\n",
       .policy = "allow alice rb-a* /test.Echo/*\n# bob: one method\nallow bob rb-b "
                 "/test.Echo/Echo\ndirectory alice\n"},
      &error);
  ASSERT_NE(auth, nullptr) << error;
  EXPECT_TRUE(auth->required());
  const struct {
    std::optional<std::string> bearer;
    std::string identity;  // "" when refused
  } cases[] = {
      {std::nullopt, ""},
      {"Bearer tok-alice-0123456789", "alice"},
      {"bearer tok-bob-0123456789xyz", "bob"},
      {"Bearer tok-alice-012345678", ""},
      {"Bearer tok-alice-0123456789x", ""},
      {"Bearer tok-alice-0123456789 ", ""},
      {"Bearer ", ""},
      {"Basic tok-alice-0123456789", ""},
      {"tok-alice-0123456789", ""},
      {"Bearer alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer.value_or("(none)"));
    Caller caller;
    const grpc::Status status = auth->Authenticate({}, c.bearer, &caller);
    if (c.identity.empty()) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(status.error_message().find("tok-"), std::string::npos) << status.error_message();
    } else {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(caller.kind, Caller::Kind::kClient);
      EXPECT_EQ(caller.identity, c.identity);
    }
  }
  const Caller alice{.kind = Caller::Kind::kClient, .identity = "alice"};
  const Caller bob{.kind = Caller::Kind::kClient, .identity = "bob"};
  const Caller node{.kind = Caller::Kind::kNode, .identity = "node-2"};
  EXPECT_TRUE(auth->MayCall(alice, "rb-a1", "/test.Echo/Echo"));
  EXPECT_FALSE(auth->MayCall(alice, "rb-b", "/test.Echo/Echo"));
  EXPECT_FALSE(auth->MayCall(alice, "rb-a1", "/other.Service/Echo"));
  EXPECT_TRUE(auth->MayCall(bob, "rb-b", "/test.Echo/Echo"));
  EXPECT_FALSE(auth->MayCall(bob, "rb-b", "/test.Echo/Other"));
  EXPECT_FALSE(auth->MayCall(bob, "rb-bb", "/test.Echo/Echo"));
  EXPECT_TRUE(auth->MaySee(alice, "rb-a2"));
  EXPECT_FALSE(auth->MaySee(alice, "rb-b"));
  EXPECT_TRUE(auth->MayReadDirectory(alice));
  EXPECT_FALSE(auth->MayReadDirectory(bob));
  EXPECT_TRUE(auth->MayCall(node, "rb-b", "/any/Thing"));  // the first node authorised it
}

// A token file or policy that does not parse stops the node, saying which
// line, and never what the line holds.
TEST(CallersTest, BadTokenFilesAndPoliciesAreRefusedByLine) {
  const struct {
    std::string tokens;
    std::string policy;
    std::string error;
  } cases[] = {
      {"tok-secret-01234567 alice\nshort-secret bob\n", "",
       "token file line 2 is not \"TOKEN IDENTITY\" (a token of at least 16 bytes)"},
      {"tok-secret-01234567\n", "", "token file line 1 is not \"TOKEN IDENTITY\""},
      {"tok-secret-01234567 alice and more\n", "", "token file line 1 is not"},
      {"tok-secret-01234567 alice\ntok-secret-01234567 bob\n", "",
       "token file line 2 repeats a token"},
      {"tok-secret-01234567 alice\n", "allow alice rb-*\n",
       "policy line 1 is neither \"allow IDENTITY ROBOTS METHODS\" nor \"directory IDENTITY\""},
      {"tok-secret-01234567 alice\n", "\n# ok\ndeny alice * *\n", "policy line 3 is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_EQ(CallerAuth::Create(
                  {.node_ca_pem = "", .client_ca_pem = "", .tokens = c.tokens, .policy = c.policy},
                  &error),
              nullptr);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

// ---- Peers' text in log lines ----

// A peer's text stays on its line and within its bound: control bytes,
// bytes from 0x80 up (UTF-8 or not) and the backslash come out as \xNN.
TEST(LogTextTest, PeersTextStaysOnOneLineOfPrintableAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"rb-17", "rb-17"},
      {"", ""},
      {"rb\nrobot-cloud: forged", "rb\\x0arobot-cloud: forged"},
      {"a\rb\tc\x1b[2Jd", "a\\x0db\\x09c\\x1b[2Jd"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"bad \xff\xfe utf-8", "bad \\xff\\xfe utf-8"},
      {"back\\x0aslash", "back\\x5cx0aslash"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(LogText(text), logged) << logged;
  EXPECT_EQ(LogText(std::string(1000, 'n'), 10), "nnnnnnnnnn ...(990 more bytes)");
  EXPECT_EQ(LogText(std::string(5000, '\n')).size(),
            kLogTextLimit * 4 + std::string(" ...(4800 more bytes)").size());
  EXPECT_EQ(LogText(std::string(kLogTextLimit, 'n')), std::string(kLogTextLimit, 'n'));
}

// The first line goes out at once; those within the period are counted,
// and the next line after it says how many were left out.
TEST(LogTextTest, ARateLimitedLogSaysOneThingOncePerPeriod) {
  std::vector<std::string> lines;
  RateLimitedLog log(std::chrono::seconds(10),
                     [&lines](const std::string& line) { lines.push_back(line); });
  const auto start = RateLimitedLog::Clock::now();
  EXPECT_TRUE(log.Add("refused rb-1", start));
  EXPECT_FALSE(log.Add("refused rb-2", start + 1s));
  EXPECT_FALSE(log.Add("refused rb-3", start + 9s));
  EXPECT_TRUE(log.Add("refused rb-4", start + 10s));
  EXPECT_TRUE(log.Add("refused rb-5", start + 30s));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refused rb-1", "refused rb-4 (and 2 more like it since the last such line)",
                       "refused rb-5"}));
}

// ---- The robots' directory ----

bool Eventually(const std::function<bool()>& done) { return testsupport::Eventually(done, kWait); }

// ---- Memory after a burst ----

// One trim once the node has been idle for an interval after it was busy;
// none while it stays idle; one again after the next burst.
TEST(MemoryReleaserTest, TrimsOnceAfterEachBurstOnceIdle) {
  std::atomic<int> trims{0};
  auto releaser = MemoryReleaser::Start({.idle = 10ms, .release = [&trims] { ++trims; }});
  ASSERT_NE(releaser, nullptr);
  auto looked = [&](uint64_t more) {
    const uint64_t until = releaser->looks() + more;
    return Eventually([&] { return releaser->looks() >= until; });
  };
  ASSERT_TRUE(looked(3));
  EXPECT_EQ(trims, 0) << "nothing happened yet";
  for (int burst = 1; burst <= 2; ++burst) {
    for (int i = 0; i < 100; ++i) NoteBusy();
    ASSERT_TRUE(Eventually([&] { return trims == burst; })) << burst;
    ASSERT_TRUE(looked(5));
    EXPECT_EQ(trims, burst) << "idle after the trim";
    EXPECT_EQ(releaser->releases(), static_cast<uint64_t>(burst));
  }
}

std::vector<std::string> KeysOf(const std::map<std::string, robot_tunnel::Robot>& records) {
  std::vector<std::string> keys;
  for (const auto& [key, robot] : records) keys.push_back(key);
  return keys;
}

class DirectoryTest : public RobotCloudTest {
 protected:
  void SetUp() override {
    RobotCloudTest::SetUp();
    peer_->Shutdown();
    std::string error;
    auto pki = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki) << error;
    ca_pem_ = pki->ca.cert_pem;
    directory_ = Directory::Create(
        {.node = "127.0.0.1:7001", .reflection_timeout = 2s, .on_change = [this] { ++changes_; }});
    cloud::PeerOptions options{.server_cert_pem = pki->server.cert_pem,
                               .server_key_pem = pki->server.key_pem};
    options.end_when_robot_closes = true;
    options.on_tunnel = [directory = directory_](const std::shared_ptr<cloud::Tunnel>& tunnel) {
      directory->Add(tunnel);
    };
    peer_ = cloud::CloudPeer::Start(options, &error);
    ASSERT_NE(peer_, nullptr) << error;
  }

  std::unique_ptr<FakeRobot> Robot(const std::string& hostname, const std::string& robotname,
                                   const cloud::testing::FakeRobot::Answer& answer = &Answer) {
    return std::make_unique<FakeRobot>(
        peer_->port(), ca_pem_,
        cloud::Metadata{{"hostname", {hostname}},
                        {"services", {R"({"robot_ping.RobotPingService":"20240129212000"})"}},
                        {"robotname", {robotname}}},
        answer);
  }

  std::vector<std::string> Keys() { return KeysOf(directory_->Records(std::nullopt)); }

  // Ends tunnel #id from the cloud's side, as if its robot had gone.
  void EndTunnel(uint64_t id) {
    for (const auto& tunnel : peer_->Tunnels()) {
      if (tunnel->id() == id) tunnel->End(grpc::Status::OK);
    }
  }

  void TearDown() override { peer_->Shutdown(); }

  std::shared_ptr<Directory> directory_;
  std::atomic<int> changes_{0};
};

// The key rule: hostname, else robotname; the newest live tunnel holds a
// name and the older ones keep their tunnel keys until it goes; a robot
// with no name has its tunnel key. A fault in any step shows as a robot
// listed under the wrong key or not reachable by its key.
TEST_F(DirectoryTest, TheNewestTunnelHoldsANameAndTheOthersTheirTunnelKeys) {
  auto first = Robot("rb-1", "host-a");
  ASSERT_TRUE(Eventually([&] { return Keys() == std::vector<std::string>{"rb-1"}; }));
  auto second = Robot("", "rb-1");  // same name, from robotname
  ASSERT_TRUE(Eventually([&] {
    return Keys() == std::vector<std::string>{"#1@127.0.0.1:7001", "rb-1"};
  })) << ::testing::PrintToString(Keys());
  EXPECT_EQ(directory_->Find("rb-1")->id(), 2u);
  EXPECT_EQ(directory_->Find("#1@127.0.0.1:7001")->id(), 1u);
  auto unnamed = Robot("", "");
  ASSERT_TRUE(Eventually([&] { return directory_->Find("#3@127.0.0.1:7001") != nullptr; }))
      << ::testing::PrintToString(Keys());

  auto records = directory_->Records(std::vector<std::string>{"rb-1", "nobody"});
  ASSERT_EQ(KeysOf(records), std::vector<std::string>{"rb-1"});
  EXPECT_EQ(records["rb-1"].key(), "rb-1");
  EXPECT_EQ(records["rb-1"].hostname(), "rb-1");

  const int changes = changes_;
  EndTunnel(2);  // the name goes back to the older tunnel
  ASSERT_TRUE(Eventually([&] {
    return Keys() == std::vector<std::string>{"#3@127.0.0.1:7001", "rb-1"};
  })) << ::testing::PrintToString(Keys());
  EXPECT_EQ(directory_->Find("rb-1")->id(), 1u);
  EXPECT_GT(changes_, changes);
  auto claims = directory_->Claims();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].key, "rb-1");
  EXPECT_EQ(claims[0].tunnel_id, 1u);
  EndTunnel(3);
  EndTunnel(1);
  ASSERT_TRUE(Eventually([&] { return Keys().empty(); })) << ::testing::PrintToString(Keys());
  EXPECT_EQ(directory_->Find("rb-1"), nullptr);
}

// The record's services: from the robot's reflection, with unary methods and
// streams told apart and versions from the "services" entry; from the
// "services" entry alone when the reflection does not answer in time.
TEST_F(DirectoryTest, RecordsListMethodsFromReflectionOrServicesFromTheMetadata) {
  auto reflecting = Robot("rb-r", "host");
  auto silent = Robot("rb-s", "host", &AnswerPingOnly);
  ASSERT_TRUE(Eventually(
      [&] { return directory_->ReflectionSettled(1) && directory_->ReflectionSettled(2); }));
  auto records = directory_->Records(std::nullopt);
  ASSERT_EQ(KeysOf(records), (std::vector<std::string>{"rb-r", "rb-s"}));

  const auto& reflected = records["rb-r"].services();
  ASSERT_EQ(reflected.size(), 2u);
  const auto& ping = reflected.at("robot_ping.RobotPingService");
  EXPECT_EQ(ping.name(), "robot_ping.RobotPingService");
  EXPECT_EQ(ping.version(), "20240129212000");
  std::vector<std::string> methods;
  for (const auto& method : ping.methods()) methods.push_back(method.name());
  EXPECT_EQ(methods, (std::vector<std::string>{"GetVersion", "Ping"}));
  EXPECT_TRUE(ping.streams().empty());
  const auto& reflection = reflected.at("grpc.reflection.v1.ServerReflection");
  EXPECT_EQ(reflection.version(), "");
  EXPECT_TRUE(reflection.methods().empty());
  ASSERT_EQ(reflection.streams_size(), 1);
  EXPECT_EQ(reflection.streams(0).name(), "ServerReflectionInfo");
  EXPECT_TRUE(reflection.streams(0).serverstreams());
  EXPECT_TRUE(reflection.streams(0).clientstreams());

  const auto& listed = records["rb-s"].services();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at("robot_ping.RobotPingService").version(), "20240129212000");
  EXPECT_TRUE(listed.at("robot_ping.RobotPingService").methods().empty());
  EndTunnel(1);
  EndTunnel(2);
}

TEST(RobotRecordTest, TheNameIsTheHostnameEntryElseTheRobotname) {
  struct Case {
    const char* what;
    cloud::Metadata metadata;
    std::string name;
  };
  const Case cases[] = {
      {"robot id", {{"hostname", {"rb-1"}}, {"robotname", {"host"}}}, "rb-1"},
      {"empty robot id", {{"hostname", {""}}, {"robotname", {"host"}}}, "host"},
      {"no robot id entry", {{"robotname", {"host"}}}, "host"},
      {"both empty", {{"hostname", {""}}, {"robotname", {""}}}, ""},
      {"nothing", {}, ""},
      {"first value counts", {{"hostname", {"a", "b"}}}, "a"},
      {"too long",
       {{"hostname", {std::string(kMaxNameBytes + 1, 'x')}}, {"robotname", {"h"}}},
       "h"},
      {"control byte", {{"hostname", {"a\nb"}}, {"robotname", {"h"}}}, "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RobotName(c.metadata), c.name) << c.what;
  }
}

TEST(RobotRecordTest, TunnelKeysNameTheTunnelAndItsNode) {
  EXPECT_EQ(TunnelKey(12, "127.0.0.1:7001"), "#12@127.0.0.1:7001");
  const std::pair<const char*, std::optional<std::pair<uint64_t, std::string>>> cases[] = {
      {"#12@127.0.0.1:7001", std::make_pair(12u, "127.0.0.1:7001")},
      {"#1@[::1]:5", std::make_pair(1u, "[::1]:5")},
      {"#@node", std::nullopt},
      {"#x@node", std::nullopt},
      {"#1@", std::nullopt},
      {"#1", std::nullopt},
      {"rb-1", std::nullopt},
      {"#-1@node", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    auto parts = ParseTunnelKey(key);
    ASSERT_EQ(parts.has_value(), expected.has_value()) << key;
    if (parts) {
      EXPECT_EQ(parts->tunnel_id, expected->first) << key;
      EXPECT_EQ(parts->node, expected->second) << key;
    }
  }
}

TEST(RobotRecordTest, TheServicesEntryIsAJsonObjectOfVersions) {
  using Map = std::map<std::string, std::string>;
  const std::pair<const char*, std::optional<Map>> cases[] = {
      {R"({"robot_ping.RobotPingService":"20240129212000"})",
       Map{{"robot_ping.RobotPingService", "20240129212000"}}},
      {R"({"a":"1","b":2,"c":"3"})", Map{{"a", "1"}, {"c", "3"}}},
      {"{}", Map{}},
      {"not json", std::nullopt},
      {R"(["a"])", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(ParseServicesEntry(json), expected) << json;
  }
}

TEST(RobotRecordTest, ReflectionFilesGiveEachWantedServiceItsMethods) {
  google::protobuf::FileDescriptorProto ping, reflection;
  robot_ping::PingRequest::descriptor()->file()->CopyTo(&ping);
  google::protobuf::DescriptorPool::generated_pool()
      ->FindFileByName("grpc/reflection/v1/reflection.proto")
      ->CopyTo(&reflection);
  const auto services =
      ServicesInFiles({ping.SerializeAsString(), "garbage", reflection.SerializeAsString()},
                      {"robot_ping.RobotPingService"});
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "robot_ping.RobotPingService");
  EXPECT_EQ(services[0].methods.size(), 2u);
  EXPECT_TRUE(services[0].streams.empty());
}

}  // namespace
}  // namespace robotagent::robotcloud
