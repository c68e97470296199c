// The real robot-agent through a real HTTP proxy: tinyproxy on loopback,
// started by each test with a configuration of its own, between the agent
// and a cloud peer over TLS. gRPC tunnels the connection with HTTP CONNECT
// when the agent's environment names the proxy (https_proxy here).
//
// As in agent_tunnel_test.cpp, the agent runs in a private mount namespace
// where the test's CA file is bound over the system bundle; that needs root,
// and the tests skip without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "cloud/robot_ping.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "notify/notify_testing.h"
#include "tests/support/agent_launch.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace robotagent::agent_proxy_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Bounds every wait for something that should happen.
constexpr std::chrono::milliseconds kWait = 15s;
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";
constexpr char kUser[] = "robot";
constexpr char kPassword[] = "S3cret-Pr0xy-pw";

using testsupport::LogLine;
using testsupport::ParseLog;

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
    ++count;
  }
  return count;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The first bytes of `text` as gRPC's byte dumps show them: "63 6d 39".
std::string HexDumpStart(const std::string& text) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x",
                  static_cast<unsigned char>(text[i]));
    out += byte;
  }
  return out;
}

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// tinyproxy in the foreground on a free loopback port, its log (level Info:
// every CONNECT and every refusal) on its standard output.
class Tinyproxy {
 public:
  // `rules`: configuration lines after the listening address, such as
  // "ConnectPort 443" or "BasicAuth robot secret". Null and `error` when it
  // does not come up (a port taken in between is tried again, a few times).
  static std::unique_ptr<Tinyproxy> Start(const fs::path& dir, const std::string& rules,
                                          std::string* error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      const fs::path config = dir / "tinyproxy.conf";
      std::string text = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\n"
                         "Allow 127.0.0.1\n" +
                         rules + "\n";
      std::string writeError;
      if (!base::WriteTextFile(config.string(), text, false, &writeError)) {
        *error = writeError;
        return nullptr;
      }
      auto child = ChildProcess::Start(
          {{kTinyproxy, "-d", "-c", config.string()}, testsupport::EnvironmentWith({}), ""}, error);
      if (child == nullptr) return nullptr;
      if (child->ReadUntil(
              [](const std::string& out, const std::string&) {
                return out.find("Starting main loop") != std::string::npos;
              },
              kWait)) {
        return std::unique_ptr<Tinyproxy>(new Tinyproxy(port, std::move(child)));
      }
      *error = "tinyproxy did not start: " + child->Stdout() + child->Stderr();
    }
    return nullptr;
  }

  int port() const { return port_; }
  std::string Log() const { return child_->Stdout(); }
  // Waits until the log holds `part` at least `count` times.
  bool WaitForLog(const std::string& part, int count) {
    return child_->ReadUntil(
        [&](const std::string& out, const std::string&) { return CountOf(out, part) >= count; },
        kWait);
  }

 private:
  Tinyproxy(int port, std::unique_ptr<ChildProcess> child)
      : port_(port), child_(std::move(child)) {}
  const int port_;
  std::unique_ptr<ChildProcess> child_;  // killed with its process group on destruction
};

class AgentProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
    auto probe = testsupport::RunChild(
        {{"/usr/bin/unshare", "-m", "/bin/true"}, testsupport::EnvironmentWith({}), ""}, kWait);
    if (!probe.exit.exited || probe.exit.status != 0) {
      GTEST_SKIP() << "unshare does not work here: " << probe.startError << probe.err;
    }
    ASSERT_EQ(access(kTinyproxy, X_OK), 0) << kTinyproxy << " is missing (scripts/setup.sh)";

    ASSERT_TRUE(tmp_.ok());
    std::string error;
    auto pki = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki) << error;
    caFile_ = (dir_ / "ca.pem").string();
    ASSERT_TRUE(base::WriteTextFile(caFile_, pki->ca.cert_pem, false, &error)) << error;
    peer_ = cloud::CloudPeer::Start(
        {.server_cert_pem = pki->server.cert_pem, .server_key_pem = pki->server.key_pem}, &error);
    ASSERT_NE(peer_, nullptr) << error;
    // 127.0.0.1 rather than localhost: the proxy resolves the name, and the
    // peer listens on IPv4 only.
    host_ = "127.0.0.1:" + std::to_string(peer_->port());
  }

  void TearDown() override {
    agent_.reset();
    proxy_.reset();
    peer_.reset();
  }

  void StartProxy(const std::string& rules) {
    std::string error;
    proxy_ = Tinyproxy::Start(dir_, rules, &error);
    ASSERT_NE(proxy_, nullptr) << error;
  }

  // The proxy's URL with `userinfo` ("user:password" or "").
  std::string ProxyUrl(const std::string& userinfo) const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
           "127.0.0.1:" + std::to_string(proxy_->port());
  }

  // Starts the agent with https_proxy set to `proxyUrl`, and gRPC's own
  // diagnostics turned up to the most it writes about proxies and bytes.
  // `runMode` and `notifySocket`, when not empty, set [server] RunMode and
  // NOTIFY_SOCKET.
  void StartAgent(const std::string& proxyUrl, const std::string& runMode = "",
                  const std::string& notifySocket = "") {
    const std::string config = (dir_ / "agent.ini").string();
    std::string error;
    std::string ini = "[tunnel]\nHost = " + host_ + "\n";
    if (!runMode.empty()) ini += "[server]\nRunMode = " + runMode + "\n";
    ASSERT_TRUE(base::WriteTextFile(config, ini, false, &error));
    std::vector<std::pair<std::string, std::string>> env = {
        {"SPDLOG_SYSTEMD", "false"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"https_proxy", proxyUrl},
        {"GRPC_VERBOSITY", "debug"},
        {"GRPC_TRACE", "tcp,handshaker,http,subchannel"}};
    if (!notifySocket.empty()) env.emplace_back("NOTIFY_SOCKET", notifySocket);
    agent_ = ChildProcess::Start(
        {testsupport::AgentLaunchCommand(
             {.agent = ROBOT_AGENT_BINARY, .config = config, .ca_file = caFile_}),
         testsupport::EnvironmentWith(
             env, {"SPDLOG_STDOUT", "SPDLOG_LEVEL", "grpc_proxy", "http_proxy", "no_proxy",
                   "no_grpc_proxy", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}),
         dir_.string()},
        &error);
    ASSERT_NE(agent_, nullptr) << error;
  }

  // Everything the agent wrote: its log, its configuration dump and gRPC's
  // diagnostics.
  std::string AgentOutput() const { return agent_->Stdout() + agent_->Stderr(); }

  // Neither the password of "user:password" nor what gRPC sends of it (its
  // base64, as text and as a byte dump) is in `output`.
  static void ExpectNoSecretIn(const std::string& output, const std::string& userinfo) {
    const std::string password = userinfo.substr(userinfo.find(':') + 1);
    const std::string sent = Base64(userinfo);
    for (const std::string& secret : {password, sent, HexDumpStart(sent)}) {
      EXPECT_EQ(output.find(secret), std::string::npos) << "'" << secret << "' leaked";
    }
  }

  testsupport::TempDir tmp_{"agent-proxy-test"};
  const fs::path dir_ = tmp_.path();
  std::string caFile_;
  std::string host_;
  std::unique_ptr<cloud::CloudPeer> peer_;
  std::unique_ptr<Tinyproxy> proxy_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentProxyTest, TunnelOpensThroughAProxyThatDemandsCredentialsAndNoneLeak) {
  StartProxy("ConnectPort " + std::to_string(peer_->port()) + "\nBasicAuth " + kUser + " " +
             kPassword);
  StartAgent(ProxyUrl(std::string(kUser) + ":" + kPassword));

  auto tunnel = peer_->AcceptTunnel(kWait);
  ASSERT_NE(tunnel, nullptr) << "no tunnel; agent:\n"
                             << agent_->Stderr() << "\nproxy:\n"
                             << proxy_->Log();
  robot_ping::PingRequest request;
  request.set_data("through the proxy");
  auto result = tunnel->UnaryCall(kPingMethod, request.SerializeAsString(), {}, kWait);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  robot_ping::PingResponse response;
  ASSERT_TRUE(response.ParseFromString(result.response));
  EXPECT_EQ(response.data(), "through the proxy");

  EXPECT_NE(proxy_->Log().find("CONNECT " + host_ + " HTTP/1.1"), std::string::npos)
      << proxy_->Log();
  const std::vector<LogLine> lines = ParseLog(agent_->Stderr());
  ASSERT_GE(lines.size(), 2u) << agent_->Stderr();
  EXPECT_EQ(lines[1].message, "HTTP proxy for the cloud connection: http://robot:****@127.0.0.1:" +
                                  std::to_string(proxy_->port()) + " (https_proxy)");

  // gRPC did write about the proxy and its header, with the credentials
  // masked: the check below is not vacuous.
  const std::string output = AgentOutput();
  EXPECT_NE(output.find("via HTTP proxy"), std::string::npos) << output;
  EXPECT_NE(output.find("Proxy-Authorization:Basic ****"), std::string::npos) << output;
  ExpectNoSecretIn(output, std::string(kUser) + ":" + kPassword);
}

struct RefusalCase {
  std::string name;
  std::string rules;     // "%PORT%" stands for the cloud's port
  std::string userinfo;  // in the agent's proxy URL
  int code;              // the proxy's answer to CONNECT
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AgentProxyRefusalTest : public AgentProxyTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// No tunnel comes and the agent keeps dialling: the proxy sees it come
// back. Nothing is logged at the info level or above while it dials; gRPC's
// reason, credentials masked, is in the status line and, with debug logging
// on, in one debug line per change of reason.
TEST_P(AgentProxyRefusalTest, TheReasonIsInTheStatusAndDebugLinesWhileTheAgentKeepsDialling) {
  const RefusalCase& c = GetParam();
  StartProxy(std::regex_replace(c.rules, std::regex("%PORT%"), std::to_string(peer_->port())));
  notify::testing::ManagerSocket manager(notify::testing::AddressKind::kPath);
  ASSERT_TRUE(manager.bound());
  StartAgent(ProxyUrl(c.userinfo), "debug", manager.address());

  const std::string reason =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:127.0.0.1:" +
      std::to_string(proxy_->port()) + ": HTTP proxy returned response code " +
      std::to_string(c.code);
  const std::string status = "Dialling " + host_ + " (cycle 1): " + reason;
  std::vector<std::string> statuses;
  for (int i = 0; i < 100; ++i) {
    auto datagram = manager.Receive(kWait);
    if (!datagram) break;
    statuses.push_back(*datagram);
    if (datagram->find("STATUS=" + status) != std::string::npos) break;
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().find("STATUS=" + status), std::string::npos) << statuses.back();
  ASSERT_TRUE(agent_->ReadUntil(
      [](const std::string&, const std::string& err) {
        return err.find("Cannot connect to") != std::string::npos;
      },
      kWait))
      << agent_->Stderr();
  // Attempts go on with gRPC's back-off (about 1 s, then 1.6 s).
  ASSERT_TRUE(proxy_->WaitForLog("CONNECT " + host_ + " HTTP/1.1", 3)) << proxy_->Log();
  EXPECT_TRUE(agent_->Running());
  EXPECT_EQ(peer_->AcceptTunnel(0ms), nullptr);

  std::vector<LogLine> debug;
  for (const LogLine& line : ParseLog(agent_->Stderr())) {
    if (line.level == "DEBUG") {
      debug.push_back(line);
    } else {
      EXPECT_LE(line.count, 2) << "a line after the proxy's: " << line.message;
    }
  }
  ASSERT_EQ(debug.size(), 1u) << agent_->Stderr();
  EXPECT_EQ(debug[0].message, "Cannot connect to " + host_ + ": " + reason);
  for (const std::string& datagram : statuses) {
    ExpectNoSecretIn(datagram,
                     c.userinfo.empty() ? std::string(kUser) + ":" + kPassword : c.userinfo);
  }
  ExpectNoSecretIn(AgentOutput(),
                   c.userinfo.empty() ? std::string(kUser) + ":" + kPassword : c.userinfo);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AgentProxyRefusalTest,
    ::testing::Values(
        RefusalCase{"PortNotAllowed", "ConnectPort 443", "", 403},
        RefusalCase{"NoCredentials",
                    "ConnectPort %PORT%\nBasicAuth " + std::string(kUser) + " " + kPassword, "",
                    407},
        RefusalCase{"WrongPassword",
                    "ConnectPort %PORT%\nBasicAuth " + std::string(kUser) + " " + kPassword,
                    std::string(kUser) + ":Wr0ng-pw-4711", 401}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace robotagent::agent_proxy_e2e
