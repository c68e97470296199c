// A silently dead network path under the real robot-agent binary.
//
// The agent runs in a network namespace of the test's own and reaches the
// cloud peer, which listens in the test's namespace with a certificate for
// its address there, through a second namespace that forwards between them
// (see DeadPathTest). To kill the path, nftables in that namespace drops
// every packet, both ways, with no reset and no ICMP: what a mobile link that
// dies, or a NAT that forgets the connection, looks like to both ends.
// Nothing tells the agent; only its keepalive (ROBOT_AGENT_KEEPALIVE_SECONDS,
// ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS) can, and the agent must then end the
// tunnel, log it and dial again, so that a new tunnel follows once the path
// is back.
//
// Needs root, iproute2 and nftables (scripts/setup.sh installs them); the
// tests skip with the reason when they cannot work here. Namespaces, veth
// pairs and the agent are removed after every test, also a failed one; what
// a killed test run leaves behind is removed by the next run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "cloud/robot_ping.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tests/support/agent_launch.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace robotagent::agent_dead_path_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cloud::CloudPeer;
using cloud::Tunnel;
using testsupport::ChildProcess;

// Bounds every wait for something that should happen.
constexpr std::chrono::milliseconds kWait = 15s;
// What gRPC's timers, the kernel's retransmission timer and a busy machine
// may add to the keepalive's own times before the agent's line is read.
constexpr std::chrono::milliseconds kSlack = 4s;

constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";
constexpr char kTunnelError[] = "TunnelServer error: ";
constexpr char kPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Everything a test makes is named after its process: namespaces
// "radp-<pid>-robot" and "radp-<pid>-path", interfaces "radp<pid>..." (15
// characters at most), so that runs in other worktrees at the same time keep
// theirs, and a later run knows what a killed one left behind.
constexpr char kPrefix[] = "radp";
constexpr char kNetnsDir[] = "/run/netns";
// The nftables table in the path's namespace that holds the drop rules.
constexpr char kTable[] = "inet radp";

// The agent's keepalive as its environment sets it (nullopt: the agent's
// default, 360 s and 20 s).
struct KeepaliveSetting {
  std::optional<int> seconds;
  std::optional<int> timeoutSeconds;
  std::chrono::seconds Interval() const { return std::chrono::seconds(seconds.value_or(360)); }
  std::chrono::seconds Timeout() const { return std::chrono::seconds(timeoutSeconds.value_or(20)); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a command to its end; "" when it exited with 0, else what went wrong.
std::string RunCommand(const std::vector<std::string>& argv) {
  auto result =
      testsupport::RunChild({argv, testsupport::EnvironmentWith({{"PATH", kPath}}), ""}, kWait);
  if (result.exit.exited && result.exit.status == 0) return "";
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  std::ostringstream why;
  why << command << ": ";
  if (!result.startError.empty()) {
    why << result.startError;
  } else if (result.exit.timedOut) {
    why << "did not end in time";
  } else if (result.exit.exited) {
    why << "exit status " << result.exit.status << ": " << result.err;
  } else {
    why << "signal " << result.exit.signal;
  }
  return why.str();
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Removes what an earlier run of this test that was killed left behind: its
// namespaces (and with them the veth pairs and the route to them) and any
// agent still running in them. Only namespaces whose test process is gone
// are touched.
void RemoveLeftovers(const std::string& ip) {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  const std::string prefix = std::string(kPrefix) + "-";
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (owner > 0 && (owner == getpid() || !ProcessAlive(owner))) stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& ns : stale) {
    auto pids = testsupport::RunChild(
        {{ip, "netns", "pids", ns}, testsupport::EnvironmentWith({{"PATH", kPath}}), ""}, kWait);
    std::istringstream lines(pids.out);
    for (long pid; lines >> pid;) kill(static_cast<pid_t>(pid), SIGKILL);
    RunCommand({ip, "netns", "delete", ns});
  }
}

// The bytes the kernel holds for the agent's connection to `remotePort`
// (sent but not acknowledged, or not sent yet), as /proc/<pid>/net shows
// them for the agent's namespace; nullopt when there is no such connection.
// gRPC may use an IPv6 socket for an IPv4 address, so both tables count.
std::optional<std::size_t> SendQueue(pid_t pid, int remotePort) {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", remotePort);
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      if (state != "01" || !remote.ends_with(port)) continue;  // 01: established
      return static_cast<std::size_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
  }
  return std::nullopt;
}

// How many bytes wait in the kernel for one connection, and how long ago
// data was last sent on it.
struct SocketActivity {
  std::size_t sendQueue = 0;
  std::chrono::milliseconds sinceLastSend{0};
};

// The activity of the one connection that `ss -tinH` printed; nullopt when
// the text holds no established connection.
std::optional<SocketActivity> ParseSs(const std::string& text) {
  // "ESTAB <recv-q> <send-q> <local> <peer>\n\t ... lastsnd:<ms> ..."
  std::istringstream fields(text);
  std::string state;
  std::size_t receiveQueue = 0;
  SocketActivity activity;
  if (!(fields >> state >> receiveQueue >> activity.sendQueue) || state != "ESTAB") {
    return std::nullopt;
  }
  const std::size_t at = text.find("lastsnd:");
  if (at == std::string::npos) return std::nullopt;
  activity.sinceLastSend = std::chrono::milliseconds(std::atol(text.c_str() + at + 8));
  return activity;
}

// The network: the agent's namespace ("robot") reaches the test's own
// namespace, where the cloud peer listens, only through a namespace of its
// own ("path") that forwards between two veth pairs:
//
//   agent [robot] radp<pid>r --- radp<pid>pr [path] radp<pid>pc --- radp<pid>c [test]
//
// The path dies by nftables rules in the path's forward chain that drop
// everything: neither end learns of it, no reset and no ICMP error is sent,
// and both ends' packets leave their hosts as on a real link whose far side
// has gone. (A drop in the agent's own namespace would not do: the kernel
// would fail the agent's sends locally instead of losing them on the way.)
class DeadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    ip_ = FindProgram("ip");
    nft_ = FindProgram("nft");
    ss_ = FindProgram("ss");
    if (ip_.empty() || ss_.empty()) {
      GTEST_SKIP() << "ip and ss (iproute2) are not installed: scripts/setup.sh";
    }
    if (nft_.empty()) GTEST_SKIP() << "nft (nftables) is not installed: scripts/setup.sh";
    // Ends an agent whose test process was killed before it could.
    setpriv_ = FindProgram("setpriv");
    RemoveLeftovers(ip_);

    const std::string id = std::to_string(getpid());
    robotNs_ = std::string(kPrefix) + "-" + id + "-robot";
    pathNs_ = std::string(kPrefix) + "-" + id + "-path";
    const std::string veth = kPrefix + id;
    cloudVeth_ = veth + "c";
    pathCloudVeth_ = veth + "pc";
    pathRobotVeth_ = veth + "pr";
    robotVeth_ = veth + "r";
    // A /29 for each test process: two /30 links.
    const int block = static_cast<int>(getpid() % 8192);
    const std::string net = "10.213." + std::to_string(block / 32) + ".";
    auto address = [&](int host) { return net + std::to_string(block % 32 * 8 + host); };
    cloudAddress_ = address(1);
    const std::string pathCloudAddress = address(2), pathRobotAddress = address(5);
    const std::string robotAddress = address(6);
    const std::string robotNet = address(4) + "/30";

    for (const std::string& ns : {pathNs_, robotNs_}) {
      if (std::string error = RunCommand({ip_, "netns", "add", ns}); !error.empty()) {
        GTEST_SKIP() << "ip netns does not work here: " << error;
      }
      namespaces_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", cloudVeth_, "type", "veth", "peer", "name", pathCloudVeth_, "netns",
         pathNs_},
        {ip_, "-n", pathNs_, "link", "add", pathRobotVeth_, "type", "veth", "peer", "name",
         robotVeth_, "netns", robotNs_},
        {ip_, "address", "add", cloudAddress_ + "/30", "dev", cloudVeth_},
        {ip_, "link", "set", cloudVeth_, "up"},
        {ip_, "-n", pathNs_, "address", "add", pathCloudAddress + "/30", "dev", pathCloudVeth_},
        {ip_, "-n", pathNs_, "address", "add", pathRobotAddress + "/30", "dev", pathRobotVeth_},
        {ip_, "-n", pathNs_, "link", "set", pathCloudVeth_, "up"},
        {ip_, "-n", pathNs_, "link", "set", pathRobotVeth_, "up"},
        {ip_, "netns", "exec", pathNs_, "/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"},
        {ip_, "-n", robotNs_, "address", "add", robotAddress + "/30", "dev", robotVeth_},
        {ip_, "-n", robotNs_, "link", "set", robotVeth_, "up"},
        {ip_, "-n", robotNs_, "route", "add", "default", "via", pathRobotAddress},
        // Goes with the test's veth when the path's namespace is deleted.
        {ip_, "route", "add", robotNet, "via", pathCloudAddress, "dev", cloudVeth_},
    };
    for (const std::vector<std::string>& step : steps) {
      if (std::string error = RunCommand(step); !error.empty()) {
        GTEST_SKIP() << "cannot set up veth pairs here: " << error;
      }
    }

    ASSERT_TRUE(tmp_.ok());
    // The table and its chain now, empty: a kernel or nft that cannot filter
    // shows here, as a skip, rather than later as a path that never dies.
    if (std::string error = Nft("add table " + std::string(kTable) + "\nadd chain " + kTable +
                                " forward { type filter hook forward priority 0; }\n");
        !error.empty()) {
      GTEST_SKIP() << "nftables does not work here: " << error;
    }
  }

  void TearDown() override {
    agent_.reset();  // kills the agent's process group
    peer_.reset();
    // Deleting the namespaces deletes the veth pairs, and with the test's end
    // the route through it, once no process is left in them.
    for (const std::string& ns : namespaces_) {
      EXPECT_EQ(RunCommand({ip_, "netns", "delete", ns}), "");
    }
  }

  std::string WriteFile(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(base::WriteTextFile(path, contents, false, &error)) << error;
    return path;
  }

  // Runs an nft script in the path's namespace, as one transaction.
  std::string Nft(const std::string& script) {
    const std::string file = WriteFile("rules.nft", script);
    return RunCommand({ip_, "netns", "exec", pathNs_, nft_, "-f", file});
  }

  // A rule that drops what enters the path from `veth`.
  std::string DropFrom(const std::string& veth) const {
    return "add rule " + std::string(kTable) + " forward iifname \"" + veth + "\" drop\n";
  }

  void KillPath() { ASSERT_EQ(Nft(DropFrom(pathRobotVeth_) + DropFrom(pathCloudVeth_)), ""); }
  void KillRobotToCloud() { ASSERT_EQ(Nft(DropFrom(pathRobotVeth_)), ""); }
  void KillCloudToRobot() { ASSERT_EQ(Nft(DropFrom(pathCloudVeth_)), ""); }
  void RestorePath() { ASSERT_EQ(Nft("flush chain " + std::string(kTable) + " forward\n"), ""); }

  // Starts the cloud peer on the test's end of the path, with a certificate
  // for that address from a CA of the test's own.
  void StartPeer() {
    std::string error;
    auto ca = cloud::MakeCertificateAuthority("Dead path test CA", &error);
    ASSERT_TRUE(ca) << error;
    auto server = cloud::MakeServerCertificate(*ca, cloudAddress_, {{}, {cloudAddress_}}, &error);
    ASSERT_TRUE(server) << error;
    caFile_ = WriteFile("ca.pem", ca->cert_pem);
    peer_ = CloudPeer::Start({.listen_address = cloudAddress_ + ":0",
                              .server_cert_pem = server->cert_pem,
                              .server_key_pem = server->key_pem},
                             &error);
    ASSERT_NE(peer_, nullptr) << error;
  }

  // Starts the agent in the robot's namespace against the peer, with
  // `keepalive`.
  void StartAgent(const KeepaliveSetting& keepalive) {
    const std::string config = WriteFile("agent.ini", "[tunnel]\nHost = " + cloudAddress_ + ":" +
                                                          std::to_string(peer_->port()) + "\n");
    std::vector<std::pair<std::string, std::string>> set = {{"SPDLOG_SYSTEMD", "false"},
                                                            {"PATH", kPath}};
    std::vector<std::string> remove = {"SPDLOG_STDOUT", "SPDLOG_LEVEL", "grpc_proxy", "https_proxy",
                                       "http_proxy"};
    const std::pair<const char*, std::optional<int>> knobs[] = {
        {"ROBOT_AGENT_KEEPALIVE_SECONDS", keepalive.seconds},
        {"ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", keepalive.timeoutSeconds}};
    for (const auto& [name, value] : knobs) {
      if (value) {
        set.emplace_back(name, std::to_string(*value));
      } else {
        remove.emplace_back(name);
      }
    }
    std::vector<std::string> argv = {ip_, "netns", "exec", robotNs_};
    if (!setpriv_.empty()) argv.insert(argv.end(), {setpriv_, "--pdeathsig", "KILL"});
    const std::vector<std::string> agent = testsupport::AgentLaunchCommand(
        {.agent = ROBOT_AGENT_BINARY, .config = config, .ca_file = caFile_});
    argv.insert(argv.end(), agent.begin(), agent.end());
    std::string error;
    agent_ = ChildProcess::Start({argv, testsupport::EnvironmentWith(set, remove), dir_.string()},
                                 &error);
    ASSERT_NE(agent_, nullptr) << error;
  }

  std::string AgentOutput() const { return agent_->Stdout() + agent_->Stderr(); }

  // The next tunnel; fails the test with the agent's output when none comes.
  std::shared_ptr<Tunnel> NextTunnel() {
    auto tunnel = peer_->AcceptTunnel(kWait);
    EXPECT_NE(tunnel, nullptr) << "no tunnel; agent's output:\n" << AgentOutput();
    return tunnel;
  }

  // A ping of `size` bytes through `tunnel` comes back intact.
  static void ExpectPing(Tunnel& tunnel, std::size_t size) {
    robot_ping::PingRequest request;
    request.set_data(std::string(size, 'p'));
    auto result = tunnel.UnaryCall(kPingMethod, request.SerializeAsString(), {}, kWait);
    ASSERT_TRUE(result.status.ok())
        << result.status.error_code() << " " << result.status.error_message();
    robot_ping::PingResponse response;
    ASSERT_TRUE(response.ParseFromString(result.response));
    EXPECT_EQ(response.data().size(), size);
  }

  // Waits, from `since`, for the agent's first TunnelServer error line, at
  // most `bound`. The line, or nullopt (with a failure) when none came.
  std::optional<std::string> WaitForTunnelError(Clock::time_point since,
                                                std::chrono::milliseconds bound) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(since + bound - Clock::now());
    const bool seen = agent_->ReadUntil(
        [](const std::string& out, const std::string& err) {
          return out.find(kTunnelError) != std::string::npos ||
                 err.find(kTunnelError) != std::string::npos;
        },
        std::max(left, std::chrono::milliseconds(0)));
    const Clock::duration took = Clock::now() - since;
    EXPECT_TRUE(seen) << "no " << kTunnelError << "line within " << Seconds(bound)
                      << " s of the path's death; agent's output:\n"
                      << AgentOutput();
    if (!seen) return std::nullopt;
    const std::string output = AgentOutput();
    const std::size_t at = output.find(kTunnelError);
    const std::string line = output.substr(at, output.find('\n', at) - at);
    std::cout << "[ MEASURED ] path dead to agent's error line: " << Seconds(took) << " s (" << line
              << ")\n";
    RecordProperty(
        "dead_path_noticed_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return line;
  }

  // The tunnel the dead path ended, seen from the cloud. The cloud peer has
  // no keepalive of its own (a gRPC server's first ping comes after two
  // hours), so it learns of the end only from the agent's kernel: a reset
  // that answers whatever the cloud sends once the path is back (its
  // retransmission of bytes the dead path swallowed, or a new call), or a
  // FIN that the agent's kernel had not given up yet. An idle cloud may
  // therefore hold the dead tunnel long after the new one serves. Either way
  // the old tunnel must not carry a call any more: an agent that still
  // served it would have kept a connection it reported as ended.
  void ExpectOldTunnelGone(Tunnel& old) {
    std::cout << "[ OBSERVED ] cloud's end of the old tunnel: "
              << (old.done() ? "ended by itself" : "still open after the new tunnel served a ping")
              << "\n";
    robot_ping::PingRequest request;
    auto result = old.UnaryCall(kPingMethod, request.SerializeAsString(), {}, kWait);
    EXPECT_FALSE(result.status.ok()) << "the old tunnel still carries calls";
    std::cout << "[ OBSERVED ] a call on the old tunnel: " << result.status.error_code() << " "
              << result.status.error_message() << "\n";
    EXPECT_TRUE(old.WaitDone(kWait)) << "the cloud's end of the old tunnel never ended";
  }

  // Waits until the agent's connection is idle: nothing waits in its
  // kernel and nothing was sent for `quiet`. Right after a call the agent's
  // gRPC may still send a little (a flow-control update), and bytes sent
  // after the path died would be caught by TCP_USER_TIMEOUT rather than by
  // the keepalive that an idle tunnel depends on. False when it does not
  // come within kWait.
  bool WaitUntilQuiet(std::chrono::milliseconds quiet) {
    const std::string peer = cloudAddress_ + ":" + std::to_string(peer_->port());
    for (const Clock::time_point deadline = Clock::now() + kWait; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      auto ss = testsupport::RunChild({{ip_, "netns", "exec", robotNs_, ss_, "-tinH", "dst", peer},
                                       testsupport::EnvironmentWith({{"PATH", kPath}}),
                                       ""},
                                      kWait);
      auto activity = ParseSs(ss.out);
      if (activity && activity->sendQueue == 0 && activity->sinceLastSend >= quiet) return true;
    }
    return false;
  }

  // The whole story for an idle tunnel: it works, the path dies, the agent
  // notices within one keepalive interval plus its timeout, and a new
  // tunnel works once the path is back.
  void IdleTunnelBehindADeadPath(const KeepaliveSetting& keepalive) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    ASSERT_NO_FATAL_FAILURE(StartAgent(keepalive));
    auto old = NextTunnel();
    ASSERT_NE(old, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectPing(*old, 100));
    // Quiet for a while, but well before a cloud that allows pings only
    // rarely (gRPC's default: after data, two pings more) ends the tunnel.
    ASSERT_TRUE(WaitUntilQuiet(std::min<std::chrono::milliseconds>(keepalive.Interval() / 4, 1s)))
        << "the agent's connection never went quiet";
    ASSERT_EQ(AgentOutput().find(kTunnelError), std::string::npos) << AgentOutput();

    ASSERT_NO_FATAL_FAILURE(KillPath());
    const Clock::time_point died = Clock::now();
    auto line = WaitForTunnelError(died, keepalive.Interval() + keepalive.Timeout() + kSlack);
    ASSERT_TRUE(line);
    // A dead path must read as a connection gone, not as something the
    // cloud or the agent did wrong.
    EXPECT_NE(line->find("Unavailable"), std::string::npos) << *line;

    ASSERT_NO_FATAL_FAILURE(RestorePath());
    auto next = NextTunnel();
    ASSERT_NE(next, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectPing(*next, 100));
    ExpectOldTunnelGone(*old);
    EXPECT_TRUE(agent_->Running()) << AgentOutput();
  }

  std::string ip_, nft_, ss_, setpriv_;
  std::string robotNs_, pathNs_;
  std::vector<std::string> namespaces_;  // created, so to be deleted
  std::string cloudVeth_, pathCloudVeth_, pathRobotVeth_, robotVeth_;
  std::string cloudAddress_;
  testsupport::TempDir tmp_{"agent-dead-path-test"};
  const fs::path dir_ = tmp_.path();
  std::string caFile_;
  std::unique_ptr<CloudPeer> peer_;
  std::unique_ptr<ChildProcess> agent_;
};

// The short keepalive an operator sets for a link that dies often.
constexpr KeepaliveSetting kShortKeepalive{2, 2};

TEST_F(DeadPathTest, IdleTunnelEndsWithinKeepaliveAndTimeoutAndANewOneFollows) {
  IdleTunnelBehindADeadPath(kShortKeepalive);
}

// gRPC sets TCP_USER_TIMEOUT to the keepalive timeout: bytes that wait
// for an acknowledgement longer than that end the connection, whatever the
// keepalive interval. So with a long interval, a path that dies while the
// agent's frames wait to be sent is noticed after the timeout, long before
// the next ping.
//
// The path first dies from the robot to the cloud only, so that a ping
// still reaches the agent and its response is what waits; then it dies the
// other way too. (Frames held back by HTTP/2 flow control, waiting for a
// window update that the dead path swallowed, are not in the kernel and get
// no such timeout: only the next ping finds that connection dead.)
TEST_F(DeadPathTest, PathThatDiesWhileFramesWaitToBeSentIsNoticedAfterTheTimeoutAlone) {
  constexpr KeepaliveSetting kLongInterval{120, 2};
  // Small enough that the request reaches the agent without any
  // acknowledgement from it; large enough to be told from anything else the
  // agent might send.
  constexpr std::size_t kPayload = 4096;

  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(StartAgent(kLongInterval));
  auto old = NextTunnel();
  ASSERT_NE(old, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectPing(*old, 100));

  ASSERT_NO_FATAL_FAILURE(KillRobotToCloud());
  const Clock::time_point halfDead = Clock::now();
  // The ping from a thread of its own: its response never arrives, and the
  // call ends when the cloud learns the connection is gone, or at its
  // deadline.
  robot_ping::PingRequest request;
  request.set_data(std::string(kPayload, 'p'));
  const std::string requestBytes = request.SerializeAsString();
  std::thread call([&] { old->UnaryCall(kPingMethod, requestBytes, {}, kWait); });
  std::optional<std::size_t> waiting;
  for (const Clock::time_point deadline = Clock::now() + kWait; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    waiting = SendQueue(agent_->pid(), peer_->port());
    if (waiting && *waiting >= kPayload) break;
  }
  const Clock::time_point framesWaiting = Clock::now();
  const bool caught = waiting && *waiting >= kPayload;
  if (caught) KillCloudToRobot();

  std::optional<std::string> line;
  if (caught) {
    std::cout << "[ OBSERVED ] agent's unacknowledged bytes: " << *waiting << ", "
              << Seconds(framesWaiting - halfDead) << " s after the path died one way\n";
    line = WaitForTunnelError(framesWaiting, kLongInterval.Timeout() + kSlack);
  }
  RestorePath();
  call.join();
  ASSERT_TRUE(caught) << "the agent's response never waited in its socket; agent's output:\n"
                      << AgentOutput();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("Unavailable"), std::string::npos) << *line;

  auto next = NextTunnel();
  ASSERT_NE(next, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectPing(*next, 100));
  ExpectOldTunnelGone(*old);
  EXPECT_TRUE(agent_->Running()) << AgentOutput();
}

// The agent's defaults (360 s + 20 s): a measurement of more than six
// minutes, run by hand only:
//   build/tests/agent/agent_dead_path_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DefaultKeepalive*'
TEST_F(DeadPathTest, DISABLED_DefaultKeepaliveEndsAnIdleTunnelAfterAboutSixMinutes) {
  IdleTunnelBehindADeadPath({});
}

}  // namespace
}  // namespace robotagent::agent_dead_path_e2e
