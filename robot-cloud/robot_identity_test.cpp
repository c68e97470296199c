// Robots prove who they are: names shaped like tunnel references name no
// robot; with a robots' CA a robot is keyed by its certificate and no other
// client takes its key or its calls; the real tool says how it trusts robots
// or refuses to start; --generate-certs writes a robot pair the tool and the
// real agent use.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "cloud/robot_ping.grpc.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/robot_record.h"
#include "tests/support/agent_launch.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace robotagent::robotcloud {
namespace {

using cloud::CertAndKey;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

bool Eventually(const std::function<bool()>& done) { return testsupport::Eventually(done, kWait); }

// A robot that answers every ping with `mark`, so a test sees which robot
// took a call. Serves on a thread of its own until the cloud ends its
// tunnel (or its lifetime passes).
class MarkedRobot {
 public:
  MarkedRobot(int port, const std::string& root_pem, const cloud::Metadata& metadata,
              std::optional<CertAndKey> certificate, const std::string& mark)
      : robot_(port, root_pem,
               {.metadata = metadata, .lifetime = kWait, .client_certificate = certificate}),
        thread_([this, mark] {
          status_ = robot_.ServeCalls([mark](const std::string& method, const std::string&) {
            if (method != "/robot_ping.RobotPingService/Ping") return std::vector<std::string>{};
            robot_ping::PingResponse pong;
            pong.set_data(mark);
            return std::vector<std::string>{pong.SerializeAsString()};
          });
          ended_ = true;
        }) {}
  ~MarkedRobot() { thread_.join(); }
  // The tunnel's status once it ended.
  std::optional<grpc::Status> Ended() const {
    return ended_ ? std::optional<grpc::Status>(status_) : std::nullopt;
  }

 private:
  cloud::testing::FakeRobot robot_;
  grpc::Status status_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// ---- Names shaped like tunnel references ----

// A metadata name or certificate name in a form that selects tunnels ("#3",
// "3", "#1@host:port", anything with "@") never becomes a robot's name;
// other names do. A fault lets a robot named "#1@evil:443" become a key that
// makes a node dial evil:443, or one named "3" take tunnel 3's calls.
TEST(RobotNamesTest, NamesShapedLikeTunnelReferencesNameNoRobot) {
  const std::pair<const char*, bool> cases[] = {
      {"#3", true},  {"3", true},   {"0042", true},   {"#1@evil:443", true}, {"rb@evil:443", true},
      {"@", true},   {"#", true},   {"#rb-17", true}, {"rb-17", false},      {"3a", false},
      {"a3", false}, {"-3", false}, {"3.0", false},   {"rb#3", false},       {"demo-robot", false},
  };
  for (const auto& [name, reference] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsReferenceShaped(name), reference);
    const cloud::Metadata metadata = {{"hostname", {name}}, {"robotname", {"host"}}};
    EXPECT_EQ(RobotName(metadata), reference ? "host" : name) << "from the hostname entry";
    EXPECT_EQ(RobotName({{"robotname", {name}}}), reference ? "" : name) << "from robotname";
    EXPECT_EQ(IdentityProblem(name).empty(), !reference) << IdentityProblem(name);
    EXPECT_EQ(KeyName(name, metadata), reference ? "" : name) << "as a certificate's name";
  }
  EXPECT_NE(IdentityProblem(""), "") << "a certificate without a name names no robot";
  EXPECT_NE(IdentityProblem(std::string(kMaxNameBytes + 1, 'r')), "");
  EXPECT_NE(IdentityProblem("rb\n17"), "");
}

// A peer of robots and the node's directory fed from it, with or without a
// robots' CA; certificates for the robots.
class IdentityFixture : public ::testing::Test {
 protected:
  void Start(bool robot_ca) {
    std::string error;
    pki_ = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki_) << error;
    robot_ca_ = cloud::MakeCertificateAuthority("robots' CA", &error);
    ASSERT_TRUE(robot_ca_) << error;
    directory_ = Directory::Create({.node = "127.0.0.1:7001", .reflection_timeout = 2s});
    cloud::PeerOptions options{.server_cert_pem = pki_->server.cert_pem,
                               .server_key_pem = pki_->server.key_pem};
    if (robot_ca) options.robot_ca_pem = robot_ca_->cert_pem;
    options.end_when_robot_closes = true;
    options.on_tunnel = [directory = directory_](const std::shared_ptr<cloud::Tunnel>& tunnel) {
      directory->Add(tunnel);
    };
    peer_ = cloud::CloudPeer::Start(options, &error);
    ASSERT_NE(peer_, nullptr) << error;
  }
  void TearDown() override {
    if (peer_ != nullptr) peer_->Shutdown();
  }

  CertAndKey Certificate(const std::string& name) {
    std::string error;
    auto made = cloud::MakeClientCertificate(*robot_ca_, name, &error);
    EXPECT_TRUE(made) << error;
    return made.value_or(CertAndKey{});
  }
  std::unique_ptr<MarkedRobot> Robot(const cloud::Metadata& metadata,
                                     std::optional<CertAndKey> certificate,
                                     const std::string& mark) {
    return std::make_unique<MarkedRobot>(peer_->port(), pki_->ca.cert_pem, metadata,
                                         std::move(certificate), mark);
  }
  // The tunnel number a local call for `selector` goes to; 0 when refused.
  uint64_t RoutedTo(const std::string& selector) {
    auto route = RouteToLocalRobot(*peer_, directory_.get(), selector);
    return route.tunnel == nullptr ? 0 : route.tunnel->id();
  }
  void EndTunnel(uint64_t id) {
    for (const auto& tunnel : peer_->Tunnels()) {
      if (tunnel->id() == id) tunnel->End(grpc::Status::OK);
    }
  }
  bool Listed(uint64_t id) { return !directory_->KeyOf(id).empty(); }

  std::optional<cloud::TestPki> pki_;
  std::optional<CertAndKey> robot_ca_;
  std::shared_ptr<Directory> directory_;
  std::unique_ptr<cloud::CloudPeer> peer_;
};

// Robots named like references get their tunnel keys, and a selector that
// looks like a tunnel number reaches that tunnel or nothing: never the robot
// that chose the name.
TEST_F(IdentityFixture, ARobotNamedLikeAReferenceHasItsTunnelKeyAndNoName) {
  Start(false);
  auto three = Robot({{"hostname", {"3"}}, {"robotname", {"3"}}}, std::nullopt, "three");
  auto evil = Robot({{"hostname", {"#1@evil:443"}}}, std::nullopt, "evil");
  ASSERT_TRUE(Eventually([&] { return Listed(1) && Listed(2); }));
  EXPECT_EQ(directory_->KeyOf(1), "#1@127.0.0.1:7001");
  EXPECT_EQ(directory_->KeyOf(2), "#2@127.0.0.1:7001");
  EXPECT_EQ(directory_->Records(std::nullopt)["#1@127.0.0.1:7001"].hostname(), "3")
      << "the name is still shown";
  EXPECT_EQ(RoutedTo("3"), 0u) << "no tunnel 3; the robot named 3 must not take its calls";
  EXPECT_EQ(RoutedTo("#1@evil:443"), 0u);
  EXPECT_EQ(RoutedTo("#2"), 2u);
  peer_->Shutdown();  // ends the robots' tunnels, so that they can go
}

// The attack: a robot holds rb-17 by its certificate; another client of the
// same CA, under its own name, says rb-17 in its metadata. Its calls stay
// with rb-17 while rb-17 is there and while it is away; only rb-17's own
// reconnection takes the key over. A fault shows as a call for rb-17
// routed to the impostor's tunnel.
TEST_F(IdentityFixture, ACertificateNamesTheRobotAndOnlyItsOwnerTakesItsKey) {
  Start(true);
  auto genuine = Robot({{"hostname", {""}}, {"robotname", {"host-a"}}}, Certificate("rb-17"), "a");
  ASSERT_TRUE(Eventually([&] { return directory_->Find("rb-17") != nullptr; }));
  auto impostor =
      Robot({{"hostname", {"rb-17"}}, {"robotname", {"rb-17"}}}, Certificate("rb-99"), "b");
  ASSERT_TRUE(Eventually([&] { return Listed(2); }));
  EXPECT_EQ(directory_->KeyOf(2), "rb-99") << "its certificate names it, not its metadata";
  EXPECT_EQ(RoutedTo("rb-17"), 1u);
  auto records = directory_->Records(std::vector<std::string>{"rb-17", "rb-99"});
  EXPECT_EQ(records["rb-17"].hostname(), "host-a") << "the metadata is still shown";
  for (const auto& claim : directory_->Claims()) EXPECT_TRUE(claim.verified) << claim.key;

  auto again = Robot({{"robotname", {"host-a"}}}, Certificate("rb-17"), "a2");
  ASSERT_TRUE(Eventually([&] { return directory_->KeyOf(3) == "rb-17"; }));
  EXPECT_EQ(directory_->KeyOf(1), "#1@127.0.0.1:7001") << "the older tunnel of rb-17";
  EXPECT_EQ(RoutedTo("rb-17"), 3u);

  EndTunnel(3);
  EndTunnel(1);
  ASSERT_TRUE(Eventually([&] { return !Listed(1) && !Listed(3); }));
  EXPECT_EQ(directory_->Find("rb-17"), nullptr);
  EXPECT_EQ(RoutedTo("rb-17"), 0u) << "rb-17 is away: the impostor's metadata must not stand in";
  EXPECT_EQ(RoutedTo("rb-99"), 2u);
  peer_->Shutdown();
}

// ---- The real tool ----

int PortAfter(const std::string& text, const std::string& what) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(what + " .*\\(port ([0-9]+)"))) return 0;
  return std::stoi(match[1]);
}

// The throwaway PKI of the tool's --generate-certs.
class GeneratedCerts {
 public:
  GeneratedCerts() {
    std::string error;
    auto made = testsupport::ChildProcess::Start(
        {.argv = {ROBOT_CLOUD_PATH, "--generate-certs", dir_ / "pki"}, .env = {}, .cwd = ""},
        &error);
    if (made == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    const auto exit = made->Wait(kWait);
    EXPECT_TRUE(exit.exited && exit.status == 0) << made->Stderr();
    ok_ = exit.exited && exit.status == 0;
  }
  bool ok() const { return ok_; }
  std::string operator/(const std::string& file) const { return dir_ / ("pki/" + file); }
  std::string Read(const std::string& file) const {
    return base::ReadFile(*this / file).value_or("");
  }
  CertAndKey Robot() const { return {.cert_pem = Read("robot.pem"), .key_pem = Read("robot.key")}; }

 private:
  testsupport::TempDir dir_{"robot-identity-test"};
  bool ok_ = false;
};

// Without a robots' CA the tool takes robots only on loopback or when told
// to take any; it says which way it trusts robots; a bad robots' CA file or
// a non-loopback port without either flag stops it with a line naming both
// flags. A fault shows as a node that starts open to the network silently.
TEST(RobotCloudStartUpTest, SaysHowItTrustsRobotsOrRefusesToStart) {
  GeneratedCerts pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string line;  // expected on standard error
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"},
       0,
       "robots are not authenticated (the port is on loopback): any local client may connect as "
       "any robot; --robot-ca FILE makes robots prove who they are"},
      {{"--listen", "127.0.0.1:0", "--allow-unauthenticated-robots"},
       0,
       "robots are not authenticated (--allow-unauthenticated-robots): any client that reaches "
       "the port may connect as any robot"},
      {{"--listen", "127.0.0.1:0", "--robot-ca", pki / "ca.pem"},
       0,
       "robots prove who they are: a client certificate from the CA in " + pki / "ca.pem" +
           " is required, and a robot's key is its certificate's common name"},
      {{"--listen", "0.0.0.0:0"},
       2,
       "robot-cloud: --listen 0.0.0.0:0 is not on loopback: give --robot-ca FILE, so that robots "
       "prove who they are with a client certificate from that CA, or "
       "--allow-unauthenticated-robots, to let any client that reaches the port connect as any "
       "robot\n"},
      {{"--listen", "127.0.0.1:0", "--robot-ca", pki / "robot.key"},
       1,
       "robot-cloud: --robot-ca: " + pki / "robot.key" + " holds no PEM certificate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1] + (c.flags.size() > 2 ? " " + c.flags[2] : ""));
    std::vector<std::string> argv = {ROBOT_CLOUD_PATH, "--cert", pki / "server.pem", "--key",
                                     pki / "server.key"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    std::string error;
    // Standard input is empty: a tool that starts ends at once, cleanly.
    auto tool = testsupport::ChildProcess::Start({.argv = argv, .env = {}, .cwd = ""}, &error);
    ASSERT_NE(tool, nullptr) << error;
    const auto exit = tool->Wait(kWait);
    EXPECT_TRUE(exit.exited) << tool->Stderr();
    EXPECT_EQ(exit.status, c.status) << tool->Stderr();
    EXPECT_NE(tool->Stderr().find(c.line), std::string::npos) << tool->Stderr();
  }
}

// The tool with --robot-ca (the CA of its --generate-certs) and an exposed
// port on loopback, and a client of that port.
class RobotCloudWithRobotCa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    std::string error;
    tool_ = testsupport::ChildProcess::Start(
        {.argv = {ROBOT_CLOUD_PATH, "--listen", "127.0.0.1:0", "--cert", pki_ / "server.pem",
                  "--key", pki_ / "server.key", "--robot-ca", pki_ / "ca.pem", "--expose", "0"},
         .env = {},
         .cwd = ""},
        &error);
    ASSERT_NE(tool_, nullptr) << error;
    ASSERT_TRUE(tool_->WaitForStderr("plaintext)", kWait)) << tool_->Stderr();
    port_ = PortAfter(tool_->Stderr(), "listening on");
    const int expose_port = PortAfter(tool_->Stderr(), "exposing robots' services on");
    ASSERT_GT(port_, 0) << tool_->Stderr();
    ASSERT_GT(expose_port, 0) << tool_->Stderr();
    stub_ = robot_ping::RobotPingService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(expose_port), grpc::InsecureChannelCredentials()));
  }
  // Ends the tool first, which ends the robots' tunnels.
  void TearDown() override {
    if (tool_ != nullptr) tool_->Stop();
  }

  // What the robot `robot` answers to a ping through the exposed port, or
  // the status of the call.
  std::string Ping(const std::string& robot) {
    grpc::ClientContext context;
    context.AddMetadata("robot", robot);
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    robot_ping::PingRequest request;
    request.set_data("who are you");
    robot_ping::PingResponse response;
    const grpc::Status status = stub_->Ping(&context, request, &response);
    return status.ok() ? response.data() : "code " + std::to_string(status.error_code());
  }

  GeneratedCerts pki_;
  std::unique_ptr<testsupport::ChildProcess> tool_;
  int port_ = 0;
  std::unique_ptr<robot_ping::RobotPingService::Stub> stub_;
};

// The attack on the real tool: demo-robot (the pair --generate-certs wrote)
// is connected; clients that say they are demo-robot connect after it,
// which took its calls when the newest tunnel of a name won. Those without
// a certificate from the robots' CA are refused in the handshake, one whose
// certificate cannot name a robot is refused with a line that says why, and
// one with a certificate of its own keeps its own name. The calls for
// demo-robot reach demo-robot throughout.
TEST_F(RobotCloudWithRobotCa, AClientClaimingAnAuthenticatedRobotsNameCannotTakeItsCalls) {
  MarkedRobot genuine(port_, pki_.Read("ca.pem"), {{"robotname", {"host-a"}}}, pki_.Robot(),
                      "genuine");
  ASSERT_TRUE(tool_->WaitForStderr("robot connected: #1 certificate=demo-robot", kWait))
      << tool_->Stderr();
  EXPECT_EQ(Ping("demo-robot"), "genuine");

  std::string error;
  auto other_ca = cloud::MakeCertificateAuthority("another CA", &error);
  ASSERT_TRUE(other_ca) << error;
  auto ca = CertAndKey{.cert_pem = pki_.Read("ca.pem"), .key_pem = pki_.Read("ca.key")};
  auto named = [&](const CertAndKey& issuer, const std::string& name) {
    return cloud::MakeClientCertificate(issuer, name, &error).value_or(CertAndKey{});
  };
  const cloud::Metadata claim = {{"hostname", {"demo-robot"}}, {"robotname", {"demo-robot"}}};
  struct Case {
    const char* what;
    std::optional<CertAndKey> certificate;
    grpc::StatusCode refused;  // OK: taken
    std::string line;          // expected on the tool's standard error (gRPC's for handshakes)
  };
  const Case cases[] = {
      {"no certificate", std::nullopt, grpc::StatusCode::UNAVAILABLE,
       "Handshake failed with fatal error SSL_ERROR_SSL: error:0A0000C7:SSL routines::peer did not "
       "return a certificate"},
      {"another CA's certificate for demo-robot", named(*other_ca, "demo-robot"),
       grpc::StatusCode::UNAVAILABLE, "certificate verify failed"},
      {"a certificate named like a tunnel reference", named(ca, "#1@127.0.0.1:1"),
       grpc::StatusCode::PERMISSION_DENIED,
       "certificate (\"#1@127.0.0.1:1\") cannot name a robot: its common name has the form of a "
       "tunnel reference"},
      {"a certificate of its own", named(ca, "rb-other"), grpc::StatusCode::OK,
       "certificate=rb-other hostname=demo-robot robotname=demo-robot"},
  };
  std::vector<std::unique_ptr<MarkedRobot>> taken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto impostor =
        std::make_unique<MarkedRobot>(port_, pki_.Read("ca.pem"), claim, c.certificate, "impostor");
    if (c.refused == grpc::StatusCode::OK) {
      ASSERT_TRUE(tool_->WaitForStderr(c.line, kWait)) << tool_->Stderr();
      EXPECT_EQ(Ping("rb-other"), "impostor") << "keyed by its own certificate";
      taken.push_back(std::move(impostor));
    } else {
      ASSERT_TRUE(Eventually([&] { return impostor->Ended().has_value(); }));
      EXPECT_EQ(impostor->Ended()->error_code(), c.refused) << impostor->Ended()->error_message();
      if (!c.line.empty()) {
        EXPECT_TRUE(tool_->WaitForStderr(c.line, kWait)) << tool_->Stderr();
      }
    }
    EXPECT_EQ(Ping("demo-robot"), "genuine");
  }
  tool_->Stop();
}

// The real agent with the robot pair --generate-certs wrote (through
// ROBOT_AGENT_CLIENT_CERT and ROBOT_AGENT_CLIENT_KEY, as scripts/run.sh
// starts it) is taken and keyed by its certificate; without the pair the
// tool refuses it. Needs root (the agent's CA is bound over the system
// bundle in a mount namespace of its own).
TEST_F(RobotCloudWithRobotCa, TheAgentConnectsWithTheGeneratedRobotPairOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the agent the test's CA";
  const std::string config = pki_ / "agent.ini";
  std::ofstream(config) << "[tunnel]\nHost = localhost:" << port_ << "\n";
  const auto launch = testsupport::AgentLaunchCommand(
      {.agent = ROBOT_AGENT_PATH, .config = config, .ca_file = pki_ / "ca.pem"});
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "SPDLOG_SYSTEMD=false"};
  std::string error;
  {
    auto without =
        testsupport::ChildProcess::Start({.argv = launch, .env = env, .cwd = ""}, &error);
    ASSERT_NE(without, nullptr) << error;
    // gRPC's line on the tool's standard error is the operator's.
    ASSERT_TRUE(tool_->WaitForStderr("peer did not return a certificate", kWait))
        << tool_->Stderr() << "\n--- agent:\n"
        << without->Stderr();
    EXPECT_EQ(tool_->Stderr().find("robot connected"), std::string::npos) << tool_->Stderr();
  }
  std::vector<std::string> with = env;
  with.push_back("ROBOT_AGENT_CLIENT_CERT=" + pki_ / "robot.pem");
  with.push_back("ROBOT_AGENT_CLIENT_KEY=" + pki_ / "robot.key");
  auto agent = testsupport::ChildProcess::Start({.argv = launch, .env = with, .cwd = ""}, &error);
  ASSERT_NE(agent, nullptr) << error;
  ASSERT_TRUE(tool_->WaitForStderr("certificate=demo-robot", kWait))
      << tool_->Stderr() << "\n--- agent:\n"
      << agent->Stderr();
  EXPECT_EQ(Ping("demo-robot"), "who are you") << agent->Stderr();
  tool_->Stop();
}

}  // namespace
}  // namespace robotagent::robotcloud
