// robot-cloud's file descriptors: the start-up line about the limit, what
// the watch reports count by count and from its own thread, and the real tool
// started with a tiny limit and more robots than fit, whose first robots must
// keep answering. Also the real tool's stop while a robot's writes are stuck.
#include "robot-cloud/fd_limit.h"

#include "robot-cloud/admission.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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

#include "base/sync.h"
#include "cloud/robot_ping.grpc.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fd_limit_guard.h"
#include "tests/support/temp_dir.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

// The lines a watch logs, gathered for a test; a test thread waits for them
// on a condition, never for a while.
class LoggedLines {
 public:
  void Add(const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    lines_.push_back(line);
    added_.NotifyAll();
  }
  // Lines that hold `text`.
  int Count(const std::string& text) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return CountLocked(text);
  }
  // Waits (10 s at most) until a line holds `text`.
  bool WaitFor(const std::string& text) EXCLUDES(mu_) {
    const auto deadline = base::CondVar::Clock::now() + 10s;
    base::MutexLock lock(mu_);
    while (CountLocked(text) == 0) {
      if (!added_.WaitUntil(mu_, deadline)) return CountLocked(text) > 0;
    }
    return true;
  }
  std::string First() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return lines_.empty() ? "" : lines_.front();
  }

 private:
  int CountLocked(const std::string& text) REQUIRES(mu_) {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  base::Mutex mu_;
  base::CondVar added_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST(FdLimitTest, TheStartUpLineSaysTheLimitAndTheRoomForRobots) {
  struct Case {
    FdLimits limits;
    long in_use;
    std::string line;
  };
  const Case cases[] = {
      {{.before = 100, .soft = 4096, .hard = 4096},
       10,
       "file descriptor limit 4096 (raised from 100): room for about 4086 robots (one "
       "descriptor each)"},
      {{.before = 1024, .soft = 1024, .hard = 1024},
       2000,
       "file descriptor limit 1024: room for about 0 robots (one descriptor each)"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeFdLimit(c.limits, c.in_use), c.line);
}

using Clock = std::chrono::steady_clock;

// Would catch: a report that stays silent when few descriptors are left,
// that logs on every count while it stays so, or that never says it is over.
TEST(FdReportTest, WarnsOnceWhenNearlyOutAndTellsTheEnd) {
  FdReport report(/*reserve=*/4, /*repeat=*/60s, /*failures_told=*/0);
  const Clock::time_point start = Clock::now();
  auto add = [&](int second, long in_use) {
    return report.Add({.at = start + std::chrono::seconds(second), .in_use = in_use, .limit = 100});
  };
  EXPECT_TRUE(add(1, 80).empty()) << "20 free";
  EXPECT_TRUE(add(2, 95).empty()) << "5 free";
  auto lines = add(3, 96);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "nearly out of file descriptors: 96 of 100 file descriptors in use; robots that "
            "connect now may be refused");
  for (int second = 4; second < 14; ++second) EXPECT_TRUE(add(second, 100).empty()) << second;
  lines = add(14, 80);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "file descriptors free again: 80 of 100 file descriptors in use");
  EXPECT_EQ(add(15, 97).size(), 1u) << "nearly out a second time";
}

// Would catch: failed accepts that go unnoticed, failures from before the
// watch told as new, or one line per failure instead of one per `repeat`.
TEST(FdReportTest, FailedAcceptsAreToldAtMostOncePerRepeat) {
  FdReport report(/*reserve=*/0, /*repeat=*/60s, /*failures_told=*/3);
  const Clock::time_point start = Clock::now();
  auto add = [&](int second, long failures) {
    return report.Add({.at = start + std::chrono::seconds(second),
                       .in_use = 50,
                       .limit = 100,
                       .accept_failures = failures});
  };
  EXPECT_TRUE(add(1, 3).empty()) << "failures from before the watch";
  auto lines = add(2, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "out of file descriptors: gRPC could not accept a robot's connection 2 times "
            "(accept4: EMFILE; 50 of 100 file descriptors in use). gRPC accepts no further "
            "connection on this port: connected robots keep working, new robots connect only "
            "after robot-cloud restarts");
  EXPECT_TRUE(add(3, 6).empty()) << "within the repeat";
  EXPECT_TRUE(add(61, 7).empty()) << "within the repeat";
  lines = add(62, 7);
  ASSERT_EQ(lines.size(), 1u) << "the repeat has passed";
  EXPECT_NE(lines[0].find("connection 2 times (accept4"), std::string::npos) << lines[0];
  EXPECT_TRUE(add(200, 7).empty()) << "no new failure";
  lines = add(201, 8);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("connection (accept4"), std::string::npos) << lines[0];

  // Once accepts have failed, the end of a shortage says the port is still shut.
  FdReport shut(/*reserve=*/4, 60s, 0);
  shut.Add({.at = start, .in_use = 100, .limit = 100, .accept_failures = 1});
  lines = shut.Add({.at = start + 1s, .in_use = 10, .limit = 100, .accept_failures = 1});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "file descriptors free again: 10 of 100 file descriptors in use (the port still "
            "accepts nothing until robot-cloud restarts)");
}

// The watch's thread counts this process's own descriptors against its own
// limit. Would catch: a watch that reads another limit or count, or none.
TEST(FdWatchTest, WarnsWhileThisProcessIsNearlyOut) {
  testsupport::FdLimitGuard guard;
  auto in_use = OpenFdCount();
  ASSERT_TRUE(in_use);
  rlimit tight{static_cast<rlim_t>(*in_use + 20), guard.saved().rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  LoggedLines lines;
  auto watch = FdWatch::Start(
      {.interval = 10ms, .reserve = 4, .repeat = 60s, .log = [&](const std::string& line) {
         lines.Add(line);
       }});
  ASSERT_NE(watch, nullptr);

  std::vector<int> fds;
  // Up to the limit: the last opens fail with EMFILE, as gRPC's accept would.
  for (int i = 0; i < 20; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_TRUE(lines.WaitFor("nearly out of file descriptors"));
  for (int fd : fds) close(fd);
  EXPECT_TRUE(lines.WaitFor("file descriptors free again"));
  watch.reset();
  EXPECT_EQ(lines.Count("nearly out of file descriptors"), 1);
  EXPECT_EQ(lines.Count("could not accept"), 0) << "no accept failed";
  EXPECT_NE(lines.First().find(" of " + std::to_string(*in_use + 20) + " file descriptors"),
            std::string::npos)
      << lines.First();
}

// Would catch: failed accepts that go unnoticed, or other errors taken for
// them; a watch that does not tell of them.
TEST(FdWatchTest, AcceptsGrpcFailsForWantOfDescriptorsAreCountedAndTold) {
  WatchGrpcLog();
  grpc_init();  // reads gRPC's log verbosity, without which gpr_log drops every line
  LoggedLines lines;
  auto watch = FdWatch::Start(
      {.interval = 10ms, .reserve = 0, .repeat = 60s, .log = [&](const std::string& line) {
         lines.Add(line);
       }});
  ASSERT_NE(watch, nullptr);
  const long before = AcceptFailures();
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(ECONNABORTED));
  gpr_log(GPR_ERROR, "connect to %s: %s", "peer", std::strerror(EMFILE));
  EXPECT_EQ(AcceptFailures(), before) << "not a failed accept for want of descriptors";
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(EMFILE));
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(EMFILE));
  EXPECT_EQ(AcceptFailures(), before + 2);
  EXPECT_TRUE(lines.WaitFor("could not accept"));
  watch.reset();
  grpc_shutdown();
  EXPECT_NE(lines.First().find("restarts"), std::string::npos) << lines.First();
}

// ---- Refusing robots before descriptors run out ----

// Would catch: robots taken past --max-robots or while descriptors are
// short, a refusal the robot cannot tell from a failure (RESOURCE_EXHAUSTED
// and which bound), a count that never goes down so that the node stays
// full after robots left.
TEST(RobotCloudAdmissionTest, RobotsPastEitherBoundAreRefusedAndTakenAgainOnceOneLeaves) {
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;
  std::atomic<long> free_fds{1000};
  LoggedLines lines;
  Admission admission({.max_robots = 2,
                       .fd_reserve = 10,
                       .recount = 0ms,
                       .free_fds = [&free_fds]() -> std::optional<long> { return free_fds.load(); },
                       .log = [&lines](const std::string& line) { lines.Add(line); }});
  cloud::PeerOptions options{.server_cert_pem = pki->server.cert_pem,
                             .server_key_pem = pki->server.key_pem};
  options.end_when_robot_closes = true;
  options.on_tunnel = [&admission](const std::shared_ptr<cloud::Tunnel>& tunnel) {
    admission.Admit(tunnel);
  };
  auto peer = cloud::CloudPeer::Start(options, &error);
  ASSERT_NE(peer, nullptr) << error;
  auto robot = [&](const std::string& name) {
    return std::make_unique<cloud::testing::FakeRobot>(
        peer->port(), pki->ca.cert_pem, grpctunnel::Metadata{{"hostname", {name}}}, 20s);
  };
  auto taken = [&](std::size_t robots) {
    return testsupport::Eventually([&] { return admission.robots() == robots; }, 10s);
  };
  auto refused = [&](const std::string& name, const std::string& why) {
    const grpc::Status status = robot(name)->DrainAndFinish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << name;
    EXPECT_NE(status.error_message().find(why), std::string::npos) << status.error_message();
  };

  auto first = robot("rb-1");
  auto second = robot("rb-2");
  ASSERT_TRUE(taken(2));
  refused("rb-3", "this node holds its most robots (2, --max-robots)");
  EXPECT_EQ(admission.robots(), 2u);
  // One leaves: the next is taken.
  ASSERT_TRUE(first->WritesDone());
  EXPECT_TRUE(first->DrainAndFinish().ok());
  ASSERT_TRUE(taken(1));
  auto fourth = robot("rb-4");
  ASSERT_TRUE(taken(2));
  // Room by count, but descriptors short.
  ASSERT_TRUE(second->WritesDone());
  EXPECT_TRUE(second->DrainAndFinish().ok());
  ASSERT_TRUE(taken(1));
  free_fds = 9;
  refused("rb-5",
          "this node is nearly out of file descriptors (9 left, fewer than the 10 it keeps)");
  free_fds = 1000;
  auto sixth = robot("rb-6");
  ASSERT_TRUE(taken(2));
  EXPECT_EQ(admission.refused(), 2u);
  // Logged at most once per ten seconds: the first refusal only.
  EXPECT_EQ(lines.Count("refused robot"), 1);
  EXPECT_NE(lines.First().find("refused robot #3 from ipv"), std::string::npos) << lines.First();
  peer->Shutdown();
}

// Would catch: a descriptor count on every arrival while thousands of robots
// reconnect (a tenth of a core at 10,000 descriptors), or a count that is
// spaced out also when the node is close to its reserve, where a stale
// count would let robots take the descriptors kept for others.
TEST(RobotCloudAdmissionTest, SlowCountsAreSpacedOutOnlyFarFromTheReserve) {
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;
  struct Case {
    long free;          // what each count finds
    int counts_wanted;  // after three arrivals
  };
  // The reserve is 10, "near" below 40. A count takes 50 ms, so far from
  // the reserve the next waits 5 s, longer than the three arrivals take.
  for (const Case& c : {Case{1000, 1}, Case{30, 3}}) {
    SCOPED_TRACE(c.free);
    std::atomic<int> counts{0};
    Admission admission({.max_robots = 100,
                         .fd_reserve = 10,
                         .recount = 0ms,
                         .free_fds = [&]() -> std::optional<long> {
                           std::this_thread::sleep_for(50ms);
                           ++counts;
                           return c.free;
                         },
                         .log = nullptr});
    cloud::PeerOptions options{.server_cert_pem = pki->server.cert_pem,
                               .server_key_pem = pki->server.key_pem};
    options.on_tunnel = [&admission](const std::shared_ptr<cloud::Tunnel>& tunnel) {
      admission.Admit(tunnel);
    };
    auto peer = cloud::CloudPeer::Start(options, &error);
    ASSERT_NE(peer, nullptr) << error;
    std::vector<std::unique_ptr<cloud::testing::FakeRobot>> robots;
    for (int i = 1; i <= 3; ++i) {
      robots.push_back(std::make_unique<cloud::testing::FakeRobot>(
          peer->port(), pki->ca.cert_pem,
          grpctunnel::Metadata{{"hostname", {"rb-" + std::to_string(i)}}}, 20s));
      ASSERT_TRUE(testsupport::Eventually(
          [&] { return admission.robots() == static_cast<std::size_t>(i); }, 10s));
    }
    EXPECT_EQ(counts.load(), c.counts_wanted);
    peer->Shutdown();
  }
}

TEST(RobotCloudAdmissionTest, TheDefaultLeavesTheReserveToOthers) {
  EXPECT_EQ(FdReserve(64), 32);
  EXPECT_EQ(FdReserve(20000), 1250);
  EXPECT_EQ(DefaultMaxRobots(20000, 8), 20000u - 8 - 1250);
  EXPECT_EQ(DefaultMaxRobots(64, 10), 22u);
  EXPECT_EQ(DefaultMaxRobots(40, 10), 1u) << "at least one";
}

// ---- The real tool with a tiny limit ----

constexpr auto kRobotLifetime = 60s;

std::vector<std::string> EchoPing(const std::string& method, const std::string& request) {
  if (method != "/robot_ping.RobotPingService/Ping") return {};
  robot_ping::PingRequest ping;
  ping.ParseFromString(request);
  robot_ping::PingResponse pong;
  pong.set_data(ping.data());
  return {pong.SerializeAsString()};
}

// A robot serving pings on a thread of its own until its tunnel ends, on a
// connection of its own. The robot is made on that thread too, as its
// handshake never ends when the node could not accept the connection; the
// connection closes when the ServingRobot goes.
class ServingRobot {
 public:
  ServingRobot(int port, const std::string& root_pem, const std::string& name)
      : thread_([this, port, root_pem, name] {
          cloud::testing::FakeRobot robot(port, root_pem,
                                          {{"hostname", {name}}, {"robotname", {name}}},
                                          kRobotLifetime, OwnConnection());
          {
            base::MutexLock lock(mu_);
            robot_ = &robot;
          }
          const grpc::Status status = robot.ServeCalls(&EchoPing);
          base::MutexLock lock(mu_);
          ended_ = status;
          ended_cv_.NotifyAll();
          // Leave() may still use the robot: it goes with the ServingRobot.
          while (!released_) ended_cv_.Wait(mu_);
          robot_ = nullptr;
        }) {}
  ~ServingRobot() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
      ended_cv_.NotifyAll();
    }
    thread_.join();
  }

  // The tunnel's end, once the node ended it; nullopt while it lives (up to
  // `wait`).
  std::optional<grpc::Status> WaitEnded(std::chrono::milliseconds wait) EXCLUDES(mu_) {
    const auto deadline = base::CondVar::Clock::now() + wait;
    base::MutexLock lock(mu_);
    while (!ended_ && ended_cv_.WaitUntil(mu_, deadline)) {
    }
    return ended_;
  }
  // Leaves: half-closes the tunnel, which the node then ends.
  void Leave() EXCLUDES(mu_) {
    cloud::testing::FakeRobot* robot = nullptr;
    {
      base::MutexLock lock(mu_);
      robot = robot_;
    }
    // The robot stays until this ServingRobot goes (see the thread).
    if (robot != nullptr) robot->WritesDone();
  }

 private:
  static grpc::ChannelArguments OwnConnection() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
  }
  base::Mutex mu_;
  base::CondVar ended_cv_;
  cloud::testing::FakeRobot* robot_ GUARDED_BY(mu_) = nullptr;
  std::optional<grpc::Status> ended_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

int NumberAfter(const std::string& text, const std::string& regex) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(regex))) return 0;
  return std::stoi(match[1]);
}

int PortAfter(const std::string& text, const std::string& what) {
  return NumberAfter(text, what + " .*\\(port ([0-9]+)");
}

grpc::Status Ping(robot_ping::RobotPingService::Stub& stub, const std::string& robot) {
  grpc::ClientContext context;
  context.AddMetadata("robot", robot);
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  robot_ping::PingRequest request;
  request.set_data("still here");
  robot_ping::PingResponse response;
  grpc::Status status = stub.Ping(&context, request, &response);
  if (status.ok() && response.data() != "still here") {
    return grpc::Status(grpc::StatusCode::DATA_LOSS, "echo differs");
  }
  return status;
}

// The real tool under prlimit with a descriptor limit of `limit`, with an
// operator's connection to its exposed port made first (so that it holds
// its descriptor).
class Tool {
 public:
  void Start(rlim_t limit, const std::vector<std::string>& flags) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    std::string error;
    pki_ = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki_) << error;
    ASSERT_TRUE(cloud::WritePkiFiles(dir_.path().string(), *pki_, &error)) << error;
    const std::string nofile = std::to_string(limit);
    std::vector<std::string> argv = {"/usr/bin/prlimit",
                                     "--nofile=" + nofile + ":" + nofile,
                                     "--",
                                     ROBOT_CLOUD_PATH,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     dir_ / "server.pem",
                                     "--key",
                                     dir_ / "server.key",
                                     "--expose",
                                     "0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    process = testsupport::ChildProcess::Start(
        {.argv = argv, .env = {"PATH=/usr/bin:/bin"}, .cwd = ""}, &error);
    ASSERT_NE(process, nullptr) << error;
    ASSERT_TRUE(process->WaitForStderr("plaintext)", 20s)) << process->Stderr();
    ASSERT_TRUE(process->WaitForStderr("descriptors are free", 5s)) << process->Stderr();
    EXPECT_NE(process->Stderr().find("file descriptor limit " + nofile), std::string::npos)
        << process->Stderr();
    port = PortAfter(process->Stderr(), "listening on");
    const int expose_port = PortAfter(process->Stderr(), "exposing robots' services on");
    ASSERT_GT(port, 0) << process->Stderr();
    ASSERT_GT(expose_port, 0) << process->Stderr();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(expose_port),
                                       grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
    stub = robot_ping::RobotPingService::NewStub(channel);
  }

  // A robot named `name`, and whether the node took it ("taken"), refused
  // it (its status) or neither within `wait` (its accept failed).
  struct Arrival {
    std::unique_ptr<ServingRobot> robot;
    bool taken = false;
    std::optional<grpc::Status> refusal;
  };
  Arrival Connect(const std::string& name, std::chrono::milliseconds wait) {
    Arrival arrival;
    arrival.robot = std::make_unique<ServingRobot>(port, pki_->ca.cert_pem, name);
    const std::string named = "hostname=" + name + " ";
    ServingRobot* robot = arrival.robot.get();
    testsupport::Eventually(
        [&] {
          return process->Stderr().find(named) != std::string::npos ||
                 robot->WaitEnded(std::chrono::milliseconds(0)).has_value();
        },
        wait);
    arrival.taken = process->Stderr().find(named) != std::string::npos;
    if (!arrival.taken) arrival.refusal = robot->WaitEnded(std::chrono::milliseconds(0));
    return arrival;
  }

  const std::string& ca_pem() const { return pki_->ca.cert_pem; }

  std::unique_ptr<testsupport::ChildProcess> process;
  std::unique_ptr<robot_ping::RobotPingService::Stub> stub;
  int port = 0;

 private:
  testsupport::TempDir dir_;
  std::optional<cloud::TestPki> pki_;
};

// With a tight descriptor limit and more robots than fit, the node refuses
// the robots past its bounds (each refused robot then goes, as the agent
// drops its connection to dial again), never fails an accept, keeps serving
// the robots it took, and takes robots again once some leave. By the default
// --max-robots (the limit less those open at start and the reserve), and by
// the descriptors left when --max-robots allows more than fit.
// Would catch: a node that takes robots until gRPC's accept fails (which
// then accepts nothing until a restart).
TEST(RobotCloudFdLimitTest, PastItsBoundsTheNodeRefusesRobotsAndNeverFailsAnAccept) {
  constexpr rlim_t kLimit = 64;
  constexpr int kArrivals = 80;  // more than the limit would hold
  const struct {
    const char* what;
    std::vector<std::string> flags;
    std::string why;
  } cases[] = {
      {"the default --max-robots", {}, "this node holds its most robots"},
      {"the descriptors left", {"--max-robots", "1000"}, "nearly out of file descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tool tool;
    tool.Start(kLimit, c.flags);
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
    std::vector<std::unique_ptr<ServingRobot>> taken;
    std::vector<std::string> names;
    int refused = 0;
    for (int i = 0; i < kArrivals; ++i) {
      const std::string name = "rb-" + std::to_string(i);
      auto arrival = tool.Connect(name, 5s);
      if (arrival.taken) {
        taken.push_back(std::move(arrival.robot));
        names.push_back(name);
        continue;
      }
      ASSERT_TRUE(arrival.refusal) << name << " was neither taken nor refused:\n"
                                   << tool.process->Stderr();
      EXPECT_EQ(arrival.refusal->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_NE(arrival.refusal->error_message().find(c.why), std::string::npos)
          << arrival.refusal->error_message();
      ++refused;
    }
    EXPECT_GE(taken.size(), 3u) << tool.process->Stderr();
    EXPECT_GE(refused, kArrivals - static_cast<int>(kLimit)) << tool.process->Stderr();
    EXPECT_TRUE(Ping(*tool.stub, names.front()).ok());
    EXPECT_TRUE(Ping(*tool.stub, names.back()).ok());

    // Some leave: robots are taken again.
    for (int i = 0; i < 8; ++i) {
      taken[i]->Leave();
      ASSERT_TRUE(taken[i]->WaitEnded(10s)) << "robot " << i << " did not leave";
      taken[i].reset();  // and closes its connection, as the agent does
    }
    bool again = false;
    for (int i = 0; i < 20 && !again; ++i) {
      auto arrival = tool.Connect("rb-again-" + std::to_string(i), 5s);
      again = arrival.taken;
      if (again) taken.push_back(std::move(arrival.robot));
    }
    EXPECT_TRUE(again) << tool.process->Stderr();
    EXPECT_TRUE(Ping(*tool.stub, names.back()).ok());

    const std::string err = tool.process->Stderr();
    EXPECT_EQ(err.find("could not accept"), std::string::npos) << err;
    EXPECT_NE(err.find("refused robot #"), std::string::npos) << err;
    EXPECT_TRUE(tool.process->Running());
    tool.process->Kill();
    tool.process->Wait(10s);
    taken.clear();  // their tunnels ended with the tool
  }
}

// Robots that keep their connections after the node refused them (the
// agent drops its connection; these do not) still fill the descriptor
// table, until gRPC fails an accept: the node says so once and the robots
// it took keep working.
// Would catch: a cloud that dies or stops serving its robots when accept
// fails, or that does not say (once) that it ran out.
TEST(RobotCloudFdLimitTest, OutOfDescriptorsTheConnectedRobotsKeepWorking) {
  constexpr rlim_t kLimit = 40;
  constexpr int kMaxRobots = 60;
  Tool tool;
  // Refused only by the descriptors left, not by count.
  tool.Start(kLimit, {"--max-robots", "1000"});
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;

  // Robots one after another until two are not accepted. gRPC logs the
  // failed accept once and then accepts nothing more on the port, so the
  // robots after the first one not accepted are not accepted either.
  std::vector<std::unique_ptr<ServingRobot>> robots;
  int connected = 0;
  int refused_by_node = 0;
  int not_accepted = 0;
  for (int i = 0; i < kMaxRobots && not_accepted < 2; ++i) {
    const std::string name = "fd-" + std::to_string(i);
    auto arrival = tool.Connect(name, 3s);
    robots.push_back(std::move(arrival.robot));
    if (arrival.taken) {
      ++connected;
    } else if (arrival.refusal) {
      ++refused_by_node;
    } else {
      ++not_accepted;
      if (not_accepted == 1) {
        ASSERT_TRUE(tool.process->WaitForStderr("could not accept", 10s)) << tool.process->Stderr();
      }
    }
  }
  EXPECT_GE(connected, 3) << tool.process->Stderr();
  EXPECT_GE(refused_by_node, 1) << tool.process->Stderr();
  ASSERT_EQ(not_accepted, 2) << "all " << kMaxRobots << " robots fit in " << kLimit
                             << " descriptors:\n"
                             << tool.process->Stderr();

  // The robots that connected before answer, the first and the last.
  EXPECT_TRUE(Ping(*tool.stub, "fd-0").ok()) << Ping(*tool.stub, "fd-0").error_message();
  const std::string last = "fd-" + std::to_string(connected - 1);
  EXPECT_TRUE(Ping(*tool.stub, last).ok()) << Ping(*tool.stub, last).error_message();
  EXPECT_TRUE(tool.process->Running());

  // Said once, not once per count: the second refused robot's wait (3 s)
  // came after the line, and spans three of the watch's one-second counts.
  const std::string err = tool.process->Stderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("could not accept", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;

  tool.process->Kill();
  tool.process->Wait(10s);
  robots.clear();  // their tunnels ended with the tool
}

// ---- The real tool's stop ----

// SIGTERM while a robot that reads nothing has megabytes of a gateway
// client's call waiting to be written to it: the node ends its tunnels and
// exits 0 within seconds. Would catch: a stop that starts gRPC operations on
// queues already shut down (gRPC aborts the process), or one that waits for
// the stuck writes.
TEST(RobotCloudStopTest, SigtermEndsTheNodeCleanlyWhileARobotsWritesAreStuck) {
  Tool tool;
  tool.Start(4096, {});
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
  std::string error;
  // Never reads: the node's writes to it stop once the flow-control window
  // is full.
  std::vector<std::unique_ptr<cloud::testing::FakeRobot>> robots;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "stuck-" + std::to_string(i);
    robots.push_back(std::make_unique<cloud::testing::FakeRobot>(
        tool.port, tool.ca_pem(), cloud::Metadata{{"hostname", {name}}, {"robotname", {name}}},
        kRobotLifetime));
    ASSERT_TRUE(tool.process->WaitForStderr("hostname=" + name + " ", 10s))
        << tool.process->Stderr();
  }
  // Calls whose requests (16 MiB each) cannot all be written.
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&tool, i] {
      grpc::ClientContext context;
      context.AddMetadata("robot", "stuck-" + std::to_string(i));
      context.set_deadline(std::chrono::system_clock::now() + 30s);
      robot_ping::PingRequest request;
      request.set_data(std::string(16 << 20, 'x'));
      robot_ping::PingResponse response;
      tool.stub->Ping(&context, request, &response);
    });
  }
  // Each robot reads its call's opening and the first piece of its request,
  // then no more: the rest waits in the node.
  for (auto& robot : robots) {
    tunnelpb::ClientToServer frame;
    bool request_started = false;
    for (int frames = 0; frames < 10 && !request_started && robot->Read(&frame); ++frames) {
      request_started = frame.has_request_message();
    }
    ASSERT_TRUE(request_started) << tool.process->Stderr();
  }
  ASSERT_EQ(::kill(tool.process->pid(), SIGTERM), 0);
  const auto exit = tool.process->Wait(15s);
  EXPECT_FALSE(exit.timedOut) << tool.process->Stderr();
  EXPECT_EQ(exit.signal, 0) << tool.process->Stderr();
  EXPECT_EQ(exit.status, 0) << tool.process->Stderr();
  callers.clear();
}

}  // namespace
}  // namespace robotagent::robotcloud
