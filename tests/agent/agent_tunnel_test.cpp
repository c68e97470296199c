// The real robot-agent binary against a cloud peer over TLS on loopback.
//
// The agent trusts only the system bundle /etc/ssl/certs/ca-certificates.crt,
// so every agent runs in a private mount namespace where the test's own CA
// file is bind-mounted over that path (the host's file is never touched);
// the tests that change the host name add a private UTS namespace. That
// needs root: the tests skip without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/empty.pb.h>

#include "base/files.h"
#include "cloud/robot_ping.pb.h"
#include "google/api/annotations.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "notify/notify_testing.h"
#include "tests/support/agent_launch.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "utils/service_version.pb.h"

namespace robotagent::agent_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::CertAndKey;
using cloud::CloudPeer;
using cloud::Metadata;
using cloud::MetadataValues;
using cloud::Tunnel;
using cloud::TunnelCall;
using ::grpc::reflection::v1::ServerReflectionRequest;
using ::grpc::reflection::v1::ServerReflectionResponse;
using ::grpctunnel::v1::ClientToServer;
using ::grpctunnel::v1::ServerToClient;
using testsupport::ChildProcess;

// Bounds every wait for something that should happen.
constexpr std::chrono::milliseconds kWait = 15s;
// How long a tunnel must stay away when none may come.
constexpr std::chrono::milliseconds kQuiet = 3s;
// The next tunnel must follow the end of the last one well within this.
constexpr std::chrono::milliseconds kReconnect = 5s;

constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";
constexpr char kGetVersionMethod[] = "/robot_ping.RobotPingService/GetVersion";
constexpr char kReflectionMethod[] = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr char kPingVersion[] = "20240129212000";
constexpr std::size_t kMaxChunk = 16384;

using testsupport::LogLine;
using testsupport::ParseLog;

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& line : lines) messages.push_back(line.message);
  return messages;
}

// The bytes 0 to 255 once each.
std::string AllByteValues() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// `size` bytes that do not repeat with any short period, so that a chunk put
// in the wrong place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// How the agent is run: which certificate bundle it sees and, optionally, the
// host name of a UTS namespace of its own.
struct Launch {
  enum class Bundle { kFile, kMissing };
  Bundle bundle = Bundle::kFile;
  std::string bundleFile;  // bound over the system bundle; empty: the test CA
  std::optional<std::string> hostName;
  std::string cloud;         // the [tunnel] Host; empty: the peer's localhost:PORT
  std::string runMode;       // the [server] RunMode; empty: none (info level)
  std::string notifySocket;  // NOTIFY_SOCKET; empty: unset
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
    auto probe = testsupport::RunChild(
        {{"/usr/bin/unshare", "-m", "-u", "/bin/true"}, testsupport::EnvironmentWith({}), ""},
        kWait);
    if (!probe.exit.exited || probe.exit.status != 0) {
      GTEST_SKIP() << "unshare does not work here: " << probe.startError << probe.err;
    }

    ASSERT_TRUE(tmp_.ok());
    std::string error;
    auto pki = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki) << error;
    pki_ = *pki;
    caFile_ = WriteFile("ca.pem", pki_.ca.cert_pem);
  }

  void TearDown() override {
    agent_.reset();  // kills the agent's process group
    peer_.reset();
  }

  std::string WriteFile(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(base::WriteTextFile(path, contents, false, &error)) << error;
    return path;
  }

  // Starts the cloud peer with `server` (default: the localhost certificate
  // signed by the test CA).
  void StartPeer(const std::optional<CertAndKey>& server = std::nullopt) {
    const CertAndKey& cert = server ? *server : pki_.server;
    std::string error;
    peer_ = CloudPeer::Start({.server_cert_pem = cert.cert_pem, .server_key_pem = cert.key_pem},
                             &error);
    ASSERT_NE(peer_, nullptr) << error;
  }

  // Starts the agent against the peer, in namespaces of its own.
  void StartAgent(const Launch& launch = {}) {
    std::string ini =
        "[tunnel]\nHost = " +
        (launch.cloud.empty() ? "localhost:" + std::to_string(peer_->port()) : launch.cloud) + "\n";
    if (!launch.runMode.empty()) ini += "[server]\nRunMode = " + launch.runMode + "\n";
    const std::string config = WriteFile("agent.ini", ini);
    std::vector<std::pair<std::string, std::string>> env = {
        {"SPDLOG_SYSTEMD", "false"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (!launch.notifySocket.empty()) env.emplace_back("NOTIFY_SOCKET", launch.notifySocket);
    const std::vector<std::string> argv = testsupport::AgentLaunchCommand(
        {.agent = ROBOT_AGENT_BINARY,
         .config = config,
         .bundle = launch.bundle == Launch::Bundle::kMissing
                       ? testsupport::AgentLaunchOptions::Bundle::kMissing
                       : testsupport::AgentLaunchOptions::Bundle::kFile,
         .ca_file = launch.bundleFile.empty() ? caFile_ : launch.bundleFile,
         .host_name = launch.hostName.value_or("")});
    std::string error;
    agent_ = ChildProcess::Start(
        {argv,
         testsupport::EnvironmentWith(env, {"SPDLOG_STDOUT", "SPDLOG_LEVEL", "NOTIFY_SOCKET",
                                            "WATCHDOG_USEC", "WATCHDOG_PID"}),
         dir_.string()},
        &error);
    ASSERT_NE(agent_, nullptr) << error;
  }

  // The next tunnel; fails the test with the agent's log when none comes.
  std::shared_ptr<Tunnel> NextTunnel(std::chrono::milliseconds timeout = kWait) {
    auto tunnel = peer_->AcceptTunnel(timeout);
    EXPECT_NE(tunnel, nullptr) << "no tunnel; agent's standard error:\n" << agent_->Stderr();
    return tunnel;
  }

  // Waits until the agent has logged at least `count` lines, and returns
  // its lines.
  std::vector<LogLine> LogLines(std::size_t count) {
    EXPECT_TRUE(
        agent_->ReadUntil([count](const std::string&,
                                  const std::string& err) { return ParseLog(err).size() >= count; },
                          kWait))
        << agent_->Stderr();
    return ParseLog(agent_->Stderr());
  }

  // Reads the agent's notifications until a STATUS line matches `pattern`
  // (a regular expression); that line, or nullopt after kWait.
  static std::optional<std::string> WaitForStatus(notify::testing::ManagerSocket& manager,
                                                  const std::string& pattern) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (int datagrams = 0; datagrams < 10000; ++datagrams) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto datagram = manager.Receive(left);
      if (!datagram) break;
      const std::size_t at = datagram->find("STATUS=");
      if (at == std::string::npos) continue;
      const std::string status = datagram->substr(at + 7, datagram->find('\n', at) - at - 7);
      if (std::regex_match(status, wanted)) return status;
    }
    return std::nullopt;
  }

  testsupport::TempDir tmp_{"agent-e2e-test"};
  const fs::path dir_ = tmp_.path();
  cloud::TestPki pki_;
  std::string caFile_;
  std::unique_ptr<CloudPeer> peer_;
  std::unique_ptr<ChildProcess> agent_;
};

// ---- Opening the tunnel ----

TEST_F(AgentTest, AnnouncesItsServicesAndHostNameAndLogsConnectedThenServing) {
  StartPeer();
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);

  const Metadata& md = tunnel->opening_metadata();
  EXPECT_EQ(MetadataValues(md, "services"),
            std::vector<std::string>{R"({"robot_ping.RobotPingService":"20240129212000"})"});
  EXPECT_EQ(MetadataValues(md, "hostname"), std::vector<std::string>{""});
  EXPECT_EQ(MetadataValues(md, "robotname"), std::vector<std::string>{LocalHostName()});

  const std::vector<LogLine> lines = LogLines(3);
  ASSERT_GE(lines.size(), 3u);
  const std::string host = "localhost:" + std::to_string(peer_->port());
  const struct {
    int count;
    std::string message;
  } expected[] = {{2, host + " Connected"}, {3, "Serving"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i + 1].count, expected[i].count);
    EXPECT_EQ(lines[i + 1].level, "INFO");
    EXPECT_EQ(lines[i + 1].message, expected[i].message);
  }
}

struct HostNameCase {
  std::string name;
  std::string hostName;   // the host name the agent's namespace gets
  std::string robotname;  // what the tunnel must carry
};

void PrintTo(const HostNameCase& c, std::ostream* os) { *os << c.name; }

class AgentHostNameTest : public AgentTest, public ::testing::WithParamInterface<HostNameCase> {};

// gRPC aborts the process on a metadata value with a control or non-ASCII
// byte, so such a host name must be sent as "" instead.
TEST_P(AgentHostNameTest, RobotnameIsTheHostNameOrEmptyWhenGrpcWouldRefuseIt) {
  const HostNameCase& c = GetParam();
  StartPeer();
  Launch launch;
  launch.hostName = c.hostName;
  StartAgent(launch);
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(MetadataValues(tunnel->opening_metadata(), "robotname"),
            std::vector<std::string>{c.robotname});
  EXPECT_TRUE(agent_->Running()) << agent_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Names, AgentHostNameTest,
                         ::testing::Values(HostNameCase{"Plain", "robot-e2e.lab", "robot-e2e.lab"},
                                           HostNameCase{"ControlByte", "bad\x01name", ""},
                                           HostNameCase{"NonAsciiByte", "bad\xc3\xa9name", ""}),
                         [](const ::testing::TestParamInfo<HostNameCase>& info) {
                           return info.param.name;
                         });

// ---- Ping ----

TEST_F(AgentTest, PingEchoesEveryPayloadAndGetVersionIsUnimplemented) {
  StartPeer();
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);

  const struct {
    std::string name;
    std::string payload;
  } cases[] = {
      {"Empty", ""},
      {"AllByteValues", AllByteValues()},
      {"ManyFrames", Pattern(100 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    robot_ping::PingRequest request;
    request.set_data(c.payload);
    auto result = tunnel->UnaryCall(kPingMethod, request.SerializeAsString(), {}, kWait);
    ASSERT_TRUE(result.status.ok())
        << result.status.error_code() << " " << result.status.error_message();
    robot_ping::PingResponse response;
    ASSERT_TRUE(response.ParseFromString(result.response));
    EXPECT_TRUE(response.data() == c.payload) << "echo of " << c.payload.size() << " bytes has "
                                              << response.data().size() << " bytes or differs";
  }

  auto version = tunnel->UnaryCall(kGetVersionMethod, google::protobuf::Empty().SerializeAsString(),
                                   {}, kWait);
  EXPECT_EQ(version.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(version.status.error_message(), "method GetVersion not implemented");
}

TEST_F(AgentTest, LargePingResponseArrivesInChunksOfAtMost16KiB) {
  StartPeer();
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);

  const std::string payload = Pattern(100 * 1024);
  robot_ping::PingRequest request;
  request.set_data(payload);
  const std::string requestBytes = request.SerializeAsString();
  ClientToServer open, message, halfClose;
  open.set_stream_id(1);
  open.mutable_new_stream()->set_method_name(kPingMethod);
  message.set_stream_id(1);
  message.mutable_request_message()->set_size(static_cast<int32_t>(requestBytes.size()));
  message.mutable_request_message()->set_data(requestBytes);
  halfClose.set_stream_id(1);
  halfClose.mutable_half_close();
  for (const ClientToServer* frame : {&open, &message, &halfClose}) {
    ASSERT_TRUE(tunnel->Send(*frame, kWait));
  }

  // Headers, then the message in chunks, then the close; bounded in count.
  std::vector<ServerToClient> frames;
  while (frames.size() < 100 && (frames.empty() || !frames.back().has_close_stream())) {
    auto frame = tunnel->Recv(kWait);
    ASSERT_TRUE(frame) << "after " << frames.size() << " frames";
    frames.push_back(*frame);
  }
  ASSERT_GE(frames.size(), 4u);
  for (const ServerToClient& frame : frames) EXPECT_EQ(frame.stream_id(), 1);
  EXPECT_TRUE(frames.front().has_response_headers());
  ASSERT_TRUE(frames[1].has_response_message());
  EXPECT_FALSE(frames.back().close_stream().has_status());

  const std::size_t responseSize = static_cast<std::size_t>(frames[1].response_message().size());
  std::string response = frames[1].response_message().data();
  std::vector<std::size_t> chunkSizes = {response.size()};
  for (std::size_t i = 2; i + 1 < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].has_more_response_data()) << "frame " << i;
    response += frames[i].more_response_data();
    chunkSizes.push_back(frames[i].more_response_data().size());
  }
  EXPECT_EQ(response.size(), responseSize);
  EXPECT_GE(chunkSizes.size(), (responseSize + kMaxChunk - 1) / kMaxChunk);
  for (std::size_t size : chunkSizes) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, kMaxChunk);
  }
  robot_ping::PingResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(response));
  EXPECT_TRUE(decoded.data() == payload);
}

// A reply as large as the largest request the robot takes comes back whole,
// while other calls go on: the robot queues it a slice at a time as the
// cloud reads, and a reply's size never makes it take the cloud for one
// that does not read.
TEST_F(AgentTest, PingsOf64And200MiBAreEchoedWhileAnotherCallGoesOn) {
  std::string error;
  peer_ = CloudPeer::Start({.server_cert_pem = pki_.server.cert_pem,
                            .server_key_pem = pki_.server.key_pem,
                            .call_buffer_limit = std::size_t{512} << 20,
                            .tunnel_buffer_limit = std::size_t{512} << 20},
                           &error);
  ASSERT_NE(peer_, nullptr) << error;
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);

  for (const std::size_t mib : {64, 200}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    robot_ping::PingRequest request;
    request.set_data(Pattern(mib << 20));
    // Small pings go on meanwhile, each answered.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::thread other([&] {
      robot_ping::PingRequest small;
      small.set_data("meanwhile");
      for (int i = 0; i < 100000 && !done; ++i) {
        auto result = tunnel->UnaryCall(kPingMethod, small.SerializeAsString(), {}, 60s);
        (result.status.ok() ? answered : failed)++;
        std::this_thread::sleep_for(10ms);
      }
    });
    robot_ping::PingResponse response;
    auto result = tunnel->UnaryCall(kPingMethod, request.SerializeAsString(), {}, 90s, &response);
    done = true;
    other.join();
    ASSERT_TRUE(result.status.ok())
        << result.status.error_code() << " " << result.status.error_message() << "\n"
        << agent_->Stderr();
    EXPECT_TRUE(response.data() == request.data()) << "the echo differs";
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(failed.load(), 0);
  }
  EXPECT_FALSE(tunnel->done()) << agent_->Stderr();
  EXPECT_EQ(ParseLog(agent_->Stderr()).size(), 3u) << agent_->Stderr();
}

// ---- Reconnecting ----

struct ReconnectCase {
  std::string name;
  grpc::Status end;      // how the cloud ends the first tunnel
  std::string errorLog;  // the agent's error line for it; empty: none
};

void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.name; }

class AgentReconnectTest : public AgentTest, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(AgentReconnectTest, NextTunnelComesAtOnceOnANewConnection) {
  const ReconnectCase& c = GetParam();
  StartPeer();
  StartAgent();
  auto first = NextTunnel();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->End(c.end));

  auto second = NextTunnel(kReconnect);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->peer(), first->peer()) << "the agent reused its connection";
  EXPECT_EQ(MetadataValues(second->opening_metadata(), "services"),
            MetadataValues(first->opening_metadata(), "services"));

  // Each cycle logs "Connected" and "Serving"; between them only the error,
  // if the tunnel ended with one.
  const std::string host = "localhost:" + std::to_string(peer_->port());
  std::vector<std::string> expected = {host + " Connected", "Serving"};
  if (!c.errorLog.empty()) expected.push_back(c.errorLog);
  expected.insert(expected.end(), {host + " Connected", "Serving"});
  std::vector<LogLine> lines = LogLines(expected.size() + 1);
  ASSERT_GT(lines.size(), expected.size());
  lines.erase(lines.begin());  // "Use config file ..."
  lines.resize(expected.size());
  EXPECT_EQ(Messages(lines), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AgentReconnectTest,
    ::testing::Values(
        ReconnectCase{"CleanEnd", grpc::Status::OK, ""},
        ReconnectCase{
            "Unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance window"),
            "TunnelServer error:  rpc error: code = Unavailable desc = maintenance window"},
        ReconnectCase{
            "PermissionDenied",
            grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "robot not enrolled"),
            "TunnelServer error:  rpc error: code = PermissionDenied desc = robot not enrolled"}),
    [](const ::testing::TestParamInfo<ReconnectCase>& info) { return info.param.name; });

// The agent's threads by name ("robot-agent" for the agent's own, gRPC's
// under theirs), with the total under "".
std::map<std::string, int> ThreadsByName(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
    ++names[""];
  }
  return names;
}

std::string Describe(const std::map<std::string, int>& threads) {
  std::string text;
  for (const auto& [name, count] : threads) {
    text += (name.empty() ? "total" : name) + "=" + std::to_string(count) + " ";
  }
  return text;
}

// Bursts of long calls (each holds a handler thread) and pings, each ended by
// the cloud going away for a moment (so the next dial fails first) and
// coming back, leave no thread behind: the handler threads end once idle,
// and the agent starts no thread that lives as long as a tunnel. gRPC's own
// pools (its timers, its event engine) start a thread on demand and may keep
// it; they may be one above the baseline, after one burst as after ten.
TEST_F(AgentTest, ThreadsGoBackToTheirBaselineAfterRepeatedBursts) {
  constexpr int kBursts = 10;
  constexpr int kStreams = 100;
  StartPeer();
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);
  robot_ping::PingRequest ping;
  ping.set_data("burst");
  ASSERT_TRUE(tunnel->UnaryCall(kPingMethod, ping.SerializeAsString(), {}, kWait).status.ok());
  std::this_thread::sleep_for(1s);
  const auto baseline = ThreadsByName(agent_->pid());
  const int port = peer_->port();

  // Waits until the agent's own threads are back to the baseline's number
  // (its idle handler threads end after 10 s); the threads then.
  auto settled = [&] {
    auto threads = ThreadsByName(agent_->pid());
    for (int i = 0; i < 60 && threads["robot-agent"] > baseline.at("robot-agent"); ++i) {
      std::this_thread::sleep_for(500ms);
      threads = ThreadsByName(agent_->pid());
    }
    return threads;
  };
  // Every kind of thread is one the baseline has, and at most one more of it.
  auto expectBaselineKinds = [&](const std::map<std::string, int>& threads) {
    for (const auto& [name, count] : threads) {
      if (name.empty()) continue;
      auto it = baseline.find(name);
      const int before = it == baseline.end() ? 0 : it->second;
      EXPECT_LE(count, name == "robot-agent" || before == 0 ? before : before + 1)
          << "threads named " << name << "; baseline: " << Describe(baseline)
          << "\nnow: " << Describe(threads);
    }
  };

  for (int burst = 1; burst <= kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    std::vector<std::shared_ptr<TunnelCall>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(tunnel->StartCall(kReflectionMethod));
      ASSERT_NE(streams.back(), nullptr);
    }
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(tunnel->UnaryCall(kPingMethod, ping.SerializeAsString(), {}, kWait).status.ok());
    }
    EXPECT_GT(ThreadsByName(agent_->pid())[""], baseline.at("") + kStreams / 2)
        << "the streams hold no handler threads: the test shows nothing";
    streams.clear();
    tunnel.reset();
    peer_.reset();
    // Long enough for the next dial to be refused at least once.
    std::this_thread::sleep_for(500ms);
    std::string error;
    peer_ = CloudPeer::Start({.listen_address = "127.0.0.1:" + std::to_string(port),
                              .server_cert_pem = pki_.server.cert_pem,
                              .server_key_pem = pki_.server.key_pem},
                             &error);
    ASSERT_NE(peer_, nullptr) << error;
    tunnel = NextTunnel();
    ASSERT_NE(tunnel, nullptr);
    if (burst == 1) expectBaselineKinds(settled());
  }
  // The same bound after ten bursts as after one: nothing grows with them.
  expectBaselineKinds(settled());
}

// ---- Certificates ----

struct BundleCase {
  std::string name;
  Launch::Bundle bundle;
  bool emptyFile;
  std::string error;  // a regular expression
};

void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class AgentBundleTest : public AgentTest, public ::testing::WithParamInterface<BundleCase> {};

// Without usable trust roots every cycle fails at once, and the next one
// starts without any pause: the log fills with the same error, numbered
// without gaps.
TEST_P(AgentBundleTest, EveryCycleFailsAndTheNextStartsAtOnce) {
  const BundleCase& c = GetParam();
  constexpr std::size_t kCycles = 50;
  StartPeer();
  Launch launch;
  launch.bundle = c.bundle;
  if (c.emptyFile) launch.bundleFile = WriteFile("empty.pem", "");
  StartAgent(launch);

  const std::vector<LogLine> lines = LogLines(kCycles + 1);
  ASSERT_GT(lines.size(), kCycles);
  EXPECT_EQ(lines[0].count, 1);
  for (std::size_t i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].count, static_cast<int>(i + 1));
    EXPECT_EQ(lines[i].level, "ERROR");
    ASSERT_TRUE(std::regex_match(lines[i].message, std::regex("TunnelServer error:  " + c.error)))
        << lines[i].message;
  }
  EXPECT_EQ(peer_->AcceptTunnel(0ms), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, AgentBundleTest,
    ::testing::Values(BundleCase{"Empty", Launch::Bundle::kFile, true,
                                 "credentials: failed to append certificates"},
                      BundleCase{"Missing", Launch::Bundle::kMissing, false,
                                 // The system's error text, whatever its letter case.
                                 "open /etc/ssl/certs/ca-certificates\\.crt: "
                                 "[Nn]o such file or directory"}),
    [](const ::testing::TestParamInfo<BundleCase>& info) { return info.param.name; });

struct TrustCase {
  std::string name;
  bool otherCa;       // the agent trusts a CA that did not sign the server's certificate
  bool otherName;     // the server's certificate names another host
  std::string error;  // gRPC's reason, a regular expression
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class AgentTrustTest : public AgentTest, public ::testing::WithParamInterface<TrustCase> {};

// The handshake fails, so the dial keeps waiting: no tunnel and no line at
// the info level or above, however often gRPC retries meanwhile. gRPC's
// reason is in the status line and, with debug logging on, in a debug line
// that does not count.
TEST_P(AgentTrustTest, NoTunnelToAServerItCannotVerifyAndTheReasonOnlyInStatusAndDebug) {
  const TrustCase& c = GetParam();
  std::string error;
  std::optional<CertAndKey> server;
  if (c.otherName) {
    server = cloud::MakeServerCertificate(pki_.ca, "cloud.example.test",
                                          {{"cloud.example.test"}, {}}, &error);
    ASSERT_TRUE(server) << error;
  }
  std::string bundle;
  if (c.otherCa) {
    auto otherCa = cloud::MakeCertificateAuthority("Another CA", &error);
    ASSERT_TRUE(otherCa) << error;
    bundle = WriteFile("other-ca.pem", otherCa->cert_pem);
  }
  StartPeer(server);
  notify::testing::ManagerSocket manager(notify::testing::AddressKind::kPath);
  ASSERT_TRUE(manager.bound());
  Launch launch;
  launch.bundleFile = bundle;
  launch.runMode = "debug";
  launch.notifySocket = manager.address();
  StartAgent(launch);
  const std::string host = "localhost:" + std::to_string(peer_->port());
  const std::string reason = "failed to connect to all addresses; last error: .*: " + c.error;

  auto status = WaitForStatus(manager, "Dialling " + host + " \\(cycle 1\\): " + reason);
  EXPECT_TRUE(status) << "no status line with gRPC's reason";
  const std::vector<LogLine> lines = LogLines(2);
  ASSERT_EQ(lines.size(), 2u) << "the configuration line and the dial's debug line";
  EXPECT_EQ(lines[1].level, "DEBUG");
  EXPECT_EQ(lines[1].count, 1) << "a debug line shows the count of the lines before it";
  EXPECT_TRUE(
      std::regex_match(lines[1].message, std::regex("Cannot connect to " + host + ": " + reason)))
      << lines[1].message;

  EXPECT_EQ(peer_->AcceptTunnel(kQuiet), nullptr);
  EXPECT_TRUE(agent_->Running()) << agent_->Stderr();
  for (const LogLine& line : ParseLog(agent_->Stderr())) {
    if (line.level != "DEBUG") {
      EXPECT_EQ(line.count, 1) << line.message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, AgentTrustTest,
                         ::testing::Values(TrustCase{"UntrustedCa", true, false,
                                                     "Ssl handshake failed: .*certificate verify "
                                                     "failed"},
                                           TrustCase{"WrongName", false, true,
                                                     "Peer name localhost is not in peer "
                                                     "certificate"}),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                           return info.param.name;
                         });

// ---- Dialling an endpoint that does not answer as a cloud ----

// A loopback TCP endpoint that is not a cloud: nobody listens (connections
// are refused), or it accepts and says nothing, or it answers every
// connection with bytes that are not TLS and hangs up.
class FakeEndpoint {
 public:
  enum class Kind { kRefusing, kSilent, kGarbage };

  explicit FakeEndpoint(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (kind_ == Kind::kRefusing) {
      // Bound, never listening: connections to the port are refused.
      return;
    }
    if (::listen(fd_, 16) != 0) {
      port_ = 0;
      return;
    }
    acceptor_ = std::thread([this] { Serve(); });
  }
  ~FakeEndpoint() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    // Bounded by the owner's lifetime: polls the stop flag every 50 ms.
    while (!stop_) {
      pollfd pfd = {fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (kind_ == Kind::kGarbage) {
        static constexpr char kGarbage[] = "HTTP/1.0 418 not a cloud\r\n\r\n\x01\x02garbage";
        (void)::send(conn, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
        ::close(conn);
      } else {
        accepted_.push_back(conn);
      }
    }
  }

  const Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;  // acceptor thread only, then the destructor
  std::thread acceptor_;
};

struct DialCase {
  std::string name;
  FakeEndpoint::Kind kind;
  std::string reason;  // gRPC's reason in the status line, a regular expression; "": none
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class AgentDialTest : public AgentTest, public ::testing::WithParamInterface<DialCase> {};

// While the cloud cannot be reached the dial blocks, and nothing follows
// "Use config file" and the dump at the default level; the status line says
// what goes on.
TEST_P(AgentDialTest, NothingIsLoggedWhileTheDialBlocks) {
  const DialCase& c = GetParam();
  FakeEndpoint endpoint(c.kind);
  ASSERT_NE(endpoint.port(), 0);
  notify::testing::ManagerSocket manager(notify::testing::AddressKind::kPath);
  ASSERT_TRUE(manager.bound());
  Launch launch;
  launch.cloud = endpoint.address();
  launch.notifySocket = manager.address();
  StartAgent(launch);

  EXPECT_TRUE(WaitForStatus(manager, "Dialling " + endpoint.address() + " \\(cycle 1\\)" +
                                         (c.reason.empty() ? "" : ": .*" + c.reason)))
      << "no status line for the dial";
  EXPECT_FALSE(agent_->ReadUntil(
      [](const std::string&, const std::string& err) { return ParseLog(err).size() > 1; }, kQuiet))
      << agent_->Stderr();
  const std::vector<LogLine> lines = ParseLog(agent_->Stderr());
  ASSERT_EQ(lines.size(), 1u) << agent_->Stderr();
  EXPECT_EQ(lines[0].message.rfind("Use config file ", 0), 0u) << lines[0].message;
  EXPECT_NE(agent_->Stdout().find("Tunnel:"), std::string::npos) << "no dump of the configuration";
  EXPECT_TRUE(agent_->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, AgentDialTest,
    ::testing::Values(DialCase{"Refusing", FakeEndpoint::Kind::kRefusing, "Connection refused"},
                      DialCase{"Silent", FakeEndpoint::Kind::kSilent, ""},
                      DialCase{"Garbage", FakeEndpoint::Kind::kGarbage, ""}),
    [](const ::testing::TestParamInfo<DialCase>& info) { return info.param.name; });

// Cycles without trust roots fail at once, each with its line; once the
// bundle is fixed the next cycle dials an endpoint that refuses, and from
// then on the log is silent: the numbering has no line in between.
TEST_F(AgentTest, FixedBundleWhileTheCloudRefusesGivesOnlyTheCredentialsLinesThenSilence) {
  FakeEndpoint endpoint(FakeEndpoint::Kind::kRefusing);
  ASSERT_NE(endpoint.port(), 0);
  const std::string bundle = WriteFile("bundle.pem", "");
  Launch launch;
  launch.bundleFile = bundle;
  launch.cloud = endpoint.address();
  StartAgent(launch);
  LogLines(20);
  // Written in place, so the file bound over the system bundle changes.
  WriteFile("bundle.pem", pki_.ca.cert_pem);
  // Settled: no new line for a while.
  std::size_t seen = 0;
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = ParseLog(agent_->Stderr()).size();
    if (now == seen) break;
    seen = now;
  }
  EXPECT_FALSE(agent_->ReadUntil(
      [seen](const std::string&, const std::string& err) { return ParseLog(err).size() > seen; },
      kQuiet))
      << "lines after the bundle was fixed";

  const std::vector<LogLine> lines = ParseLog(agent_->Stderr());
  ASSERT_GT(lines.size(), 20u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].count, static_cast<int>(i + 1));
    EXPECT_EQ(lines[i].message, "TunnelServer error:  credentials: failed to append certificates");
  }
  EXPECT_TRUE(agent_->Running());
}

// ---- Reflection through the tunnel ----

// One request on a reflection call of its own; nullopt (with a failure) when
// no response or no clean close comes.
std::optional<ServerReflectionResponse> Reflect(Tunnel& tunnel,
                                                const ServerReflectionRequest& request) {
  auto call = tunnel.StartCall(kReflectionMethod);
  EXPECT_NE(call, nullptr);
  if (call == nullptr) return std::nullopt;
  EXPECT_TRUE(call->SendMessage(request));
  EXPECT_TRUE(call->HalfClose());
  auto bytes = call->ReadMessage(kWait);
  EXPECT_TRUE(bytes) << "no reflection response";
  auto end = call->WaitClose(kWait);
  EXPECT_TRUE(end && end->status.ok()) << (end ? end->status.error_message() : "no close");
  EXPECT_EQ(call->Violations(), std::vector<std::string>{});
  ServerReflectionResponse response;
  if (!bytes || !response.ParseFromString(*bytes)) return std::nullopt;
  return response;
}

// The files of a file_descriptor_response, parsed.
std::vector<google::protobuf::FileDescriptorProto> Files(const ServerReflectionResponse& r) {
  std::vector<google::protobuf::FileDescriptorProto> files;
  for (const std::string& bytes : r.file_descriptor_response().file_descriptor_proto()) {
    files.emplace_back();
    EXPECT_TRUE(files.back().ParseFromString(bytes));
  }
  return files;
}

// `file` and everything it imports, directly or not, by name.
std::set<std::string> ImportClosure(const std::string& file) {
  std::set<std::string> names;
  std::vector<const google::protobuf::FileDescriptor*> todo = {
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file)};
  while (!todo.empty()) {
    const auto* f = todo.back();
    todo.pop_back();
    if (f == nullptr || !names.insert(f->name()).second) continue;
    for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
  }
  return names;
}

struct DescribeCase {
  std::string name;
  std::string fileName;  // asked by file name, or else
  std::string symbol;    // by symbol
  std::string expectedFile;
  // Extra checks on the described file.
  std::function<void(const google::protobuf::FileDescriptorProto&)> check;
};

const google::protobuf::ServiceDescriptorProto* FindService(
    const google::protobuf::FileDescriptorProto& file, const std::string& name) {
  for (const auto& service : file.service()) {
    if (service.name() == name) return &service;
  }
  return nullptr;
}

void ExpectServiceVersion(const google::protobuf::FileDescriptorProto& file,
                          const std::string& service) {
  const auto* s = FindService(file, service);
  ASSERT_NE(s, nullptr) << service;
  EXPECT_EQ(s->options().GetExtension(utils::service_version), kPingVersion);
}

TEST_F(AgentTest, ReflectionListsBothServicesAndDescribesTheSchemaSet) {
  StartPeer();
  StartAgent();
  auto tunnel = NextTunnel();
  ASSERT_NE(tunnel, nullptr);

  ServerReflectionRequest list;
  list.set_list_services("*");
  auto listed = Reflect(*tunnel, list);
  ASSERT_TRUE(listed);
  std::set<std::string> services;
  for (const auto& s : listed->list_services_response().service()) services.insert(s.name());
  EXPECT_EQ(services, (std::set<std::string>{"grpc.reflection.v1.ServerReflection",
                                             "robot_ping.RobotPingService"}));

  const DescribeCase cases[] = {
      {"PingFileByName", "cloud/robot_ping.proto", "", "cloud/robot_ping.proto",
       [](const auto& file) {
         EXPECT_EQ(
             std::set<std::string>(file.dependency().begin(), file.dependency().end()),
             (std::set<std::string>{"google/protobuf/empty.proto", "utils/service_version.proto"}));
         ExpectServiceVersion(file, "RobotPingService");
       }},
      {"ServiceVersionBySymbol", "", "utils.service_version", "utils/service_version.proto",
       [](const auto& file) {
         ASSERT_EQ(file.extension_size(), 1);
         EXPECT_EQ(file.extension(0).name(), "service_version");
         EXPECT_EQ(file.extension(0).number(), 50592);
         EXPECT_EQ(file.extension(0).extendee(), ".google.protobuf.ServiceOptions");
       }},
      {"BaseStationManager", "", "tolvaran_base_station_manager.BaseStationManager",
       "robot/base_station_manager.proto",
       [](const auto& file) { EXPECT_NE(FindService(file, "BaseStationManager"), nullptr); }},
      {"RobotApiServerWithHttpRules", "", "robot_api_server.RobotApiServer",
       "cloud/robot_api_server.proto",
       [](const auto& file) {
         const auto* service = FindService(file, "RobotApiServer");
         ASSERT_NE(service, nullptr);
         int rules = 0;
         for (const auto& method : service->method()) {
           if (!method.options().HasExtension(google::api::http)) continue;
           const auto& rule = method.options().GetExtension(google::api::http);
           EXPECT_TRUE(rule.get().starts_with("/api/v1/") || rule.post().starts_with("/api/v1/"))
               << method.name();
           ++rules;
         }
         EXPECT_GT(rules, 0);
       }},
      {"RosProxy", "", "rosproxy.RobotProxy", "cloud/rosproxy.proto",
       [](const auto& file) { ExpectServiceVersion(file, "RobotProxy"); }},
  };
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerReflectionRequest request;
    if (!c.fileName.empty()) {
      request.set_file_by_filename(c.fileName);
    } else {
      request.set_file_containing_symbol(c.symbol);
    }
    auto response = Reflect(*tunnel, request);
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->has_file_descriptor_response())
        << response->error_response().error_message();
    const auto files = Files(*response);
    ASSERT_FALSE(files.empty());
    // The asked-for file first, then every file it imports, on a fresh call.
    EXPECT_EQ(files.front().name(), c.expectedFile);
    std::set<std::string> names;
    google::protobuf::SimpleDescriptorDatabase database;
    for (const auto& file : files) {
      names.insert(file.name());
      EXPECT_TRUE(database.Add(file)) << file.name();
    }
    EXPECT_EQ(names, ImportClosure(c.expectedFile));
    google::protobuf::DescriptorPool pool(&database);
    EXPECT_NE(pool.FindFileByName(c.expectedFile), nullptr) << "the files do not build";
    c.check(files.front());
  }

  ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("no_such_package.NoSuchService");
  auto notFound = Reflect(*tunnel, unknown);
  ASSERT_TRUE(notFound);
  ASSERT_TRUE(notFound->has_error_response());
  EXPECT_EQ(notFound->error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace robotagent::agent_e2e
