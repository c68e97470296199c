// robot-cloud's file descriptors: the start-up line about the limit, what
// the watch reports count by count and from its own thread, and the real tool
// started with a tiny limit and more robots than fit, whose first robots must
// keep answering.
#include "robot-cloud/fd_limit.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "tests/support/child_process.h"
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

// ---- The real tool with a tiny limit ----

constexpr auto kRobotLifetime = 60s;
constexpr int kMaxRobots = 40;
constexpr rlim_t kToolFdLimit = 40;

std::vector<std::string> EchoPing(const std::string& method, const std::string& request) {
  if (method != "/robot_ping.RobotPingService/Ping") return {};
  robot_ping::PingRequest ping;
  ping.ParseFromString(request);
  robot_ping::PingResponse pong;
  pong.set_data(ping.data());
  return {pong.SerializeAsString()};
}

// A robot serving pings on a thread of its own until its tunnel ends.
class ServingRobot {
 public:
  ServingRobot(int port, const std::string& root_pem, const std::string& name)
      : robot_(port, root_pem, {{"hostname", {name}}, {"robotname", {name}}}, kRobotLifetime,
               OwnConnection()),
        thread_([this] { robot_.ServeCalls(&EchoPing); }) {}
  ~ServingRobot() { thread_.join(); }

 private:
  static grpc::ChannelArguments OwnConnection() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
  }
  cloud::testing::FakeRobot robot_;
  std::thread thread_;
};

int PortAfter(const std::string& text, const std::string& what) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(what + " .*\\(port ([0-9]+)"))) return 0;
  return std::stoi(match[1]);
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

// Would catch: a cloud that does not raise its limit or say how many robots
// it allows, that dies or stops serving its robots when accept fails, or
// that does not say (once) that it ran out.
TEST(RobotCloudFdLimitTest, OutOfDescriptorsTheConnectedRobotsKeepWorking) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  testsupport::TempDir dir;
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;
  ASSERT_TRUE(cloud::WritePkiFiles(dir.path().string(), *pki, &error)) << error;
  const std::string limit = std::to_string(kToolFdLimit);
  auto cloud = testsupport::ChildProcess::Start(
      {.argv = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--", ROBOT_CLOUD_PATH,
                "--listen", "127.0.0.1:0", "--cert", dir / "server.pem", "--key",
                dir / "server.key", "--expose", "0"},
       .env = {"PATH=/usr/bin:/bin"},
       .cwd = ""},
      &error);
  ASSERT_NE(cloud, nullptr) << error;
  ASSERT_TRUE(cloud->WaitForStderr("plaintext)", 20s)) << cloud->Stderr();
  ASSERT_TRUE(cloud->WaitForStderr("room for about", 5s)) << cloud->Stderr();
  EXPECT_NE(cloud->Stderr().find("file descriptor limit " + limit), std::string::npos)
      << cloud->Stderr();
  const int port = PortAfter(cloud->Stderr(), "listening on");
  const int expose_port = PortAfter(cloud->Stderr(), "exposing robots' services on");
  ASSERT_GT(port, 0) << cloud->Stderr();
  ASSERT_GT(expose_port, 0) << cloud->Stderr();

  // The operator's connection is made first, so it holds its descriptor.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(expose_port),
                                     grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  auto stub = robot_ping::RobotPingService::NewStub(channel);

  // Robots one after another until two are refused. gRPC logs the failed
  // accept once and then accepts nothing more on the port, so the robots
  // after the first refused one are refused too.
  std::vector<std::unique_ptr<ServingRobot>> robots;
  int connected = 0;
  int refused = 0;
  for (int i = 0; i < kMaxRobots && refused < 2; ++i) {
    const std::string name = "fd-" + std::to_string(i);
    robots.push_back(std::make_unique<ServingRobot>(port, pki->ca.cert_pem, name));
    if (cloud->WaitForStderr("hostname=" + name + " ", 3s)) {
      ++connected;
      continue;
    }
    ++refused;
    if (refused == 1) {
      ASSERT_TRUE(cloud->WaitForStderr("could not accept", 10s)) << cloud->Stderr();
    }
  }
  EXPECT_GE(connected, 3) << cloud->Stderr();
  ASSERT_EQ(refused, 2) << "all " << kMaxRobots << " robots fit in " << kToolFdLimit
                        << " descriptors:\n"
                        << cloud->Stderr();

  // The robots that connected before answer, the first and the last.
  EXPECT_TRUE(Ping(*stub, "fd-0").ok()) << Ping(*stub, "fd-0").error_message();
  const std::string last = "fd-" + std::to_string(connected - 1);
  EXPECT_TRUE(Ping(*stub, last).ok()) << Ping(*stub, last).error_message();
  EXPECT_TRUE(cloud->Running());

  // Said once, not once per count: the second refused robot's wait (3 s)
  // came after the line, and spans three of the watch's one-second counts.
  const std::string err = cloud->Stderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("could not accept", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;

  cloud->Kill();
  cloud->Wait(10s);
  robots.clear();  // their tunnels ended with the tool
}

}  // namespace
}  // namespace robotagent::robotcloud
