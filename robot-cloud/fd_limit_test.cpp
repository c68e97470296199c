// robot-cloud's file descriptors: the limit raised at start, the watch that
// reports running out, and the real tool started with a tiny limit and more
// robots than fit, whose first robots must keep answering.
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
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "cloud/robot_ping.grpc.pb.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

// Restores the process's descriptor limit when a test ends.
class LimitGuard {
 public:
  LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

// Descriptors opened by a test, closed when it ends.
class OpenFds {
 public:
  ~OpenFds() { CloseAll(); }
  bool OpenOne() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }
  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

TEST(FdLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  LimitGuard guard;
  if (guard.saved().rlim_max == RLIM_INFINITY || guard.saved().rlim_max < 200) {
    GTEST_SKIP() << "needs a finite hard descriptor limit of at least 200";
  }
  rlimit low{100, guard.saved().rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  std::string error;
  auto limits = RaiseFdLimit(&error);
  ASSERT_TRUE(limits) << error;
  EXPECT_EQ(limits->before, 100u);
  EXPECT_EQ(limits->soft, guard.saved().rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, guard.saved().rlim_max);
  EXPECT_NE(DescribeFdLimit(*limits, 10).find("raised from 100"), std::string::npos)
      << DescribeFdLimit(*limits, 10);
}

TEST(FdLimitTest, OpenFdCountSeesEveryDescriptor) {
  auto before = OpenFdCount();
  ASSERT_TRUE(before);
  OpenFds fds;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fds.OpenOne());
  EXPECT_EQ(OpenFdCount(), *before + 5);
  fds.CloseAll();
  EXPECT_EQ(OpenFdCount(), *before);
}

// Would catch: a watch that stays silent when few descriptors are left, that
// logs on every sample while it stays so, or that never says it is over.
TEST(FdLimitTest, TheWatchWarnsOnceWhenNearlyOutAndTellsTheEnd) {
  LimitGuard guard;
  auto in_use = OpenFdCount();
  ASSERT_TRUE(in_use);
  rlimit tight{static_cast<rlim_t>(*in_use + 20), guard.saved().rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  std::mutex mu;
  std::vector<std::string> lines;
  auto count = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  };
  auto wait_for = [&](const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (count(text) > 0) return true;
    }
    return false;
  };
  auto watch = FdWatch::Start(
      {.interval = 10ms, .reserve = 4, .repeat = 60s, .log = [&](const std::string& line) {
         std::lock_guard<std::mutex> lock(mu);
         lines.push_back(line);
       }});
  ASSERT_NE(watch, nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count("nearly out of file descriptors"), 0) << "with 20 free";

  OpenFds fds;
  // Up to the limit: the last opens fail with EMFILE, as gRPC's accept would.
  for (int i = 0; i < 20; ++i) fds.OpenOne();
  ASSERT_TRUE(wait_for("nearly out of file descriptors"));
  std::this_thread::sleep_for(100ms);  // ten more samples while out
  EXPECT_EQ(count("nearly out of file descriptors"), 1);
  EXPECT_EQ(count("could not accept"), 0) << "no accept failed";

  fds.CloseAll();
  EXPECT_TRUE(wait_for("file descriptors free again"));
  watch.reset();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(" of " + std::to_string(*in_use + 20)), std::string::npos)
      << lines.front();
}

// Would catch: failed accepts that go unnoticed, other errors taken for
// them, or one line per failure instead of one per `repeat`.
TEST(FdLimitTest, AcceptsGrpcFailsForWantOfDescriptorsAreReportedOnce) {
  WatchGrpcLog();
  grpc_init();  // reads gRPC's log verbosity, without which gpr_log drops every line
  std::mutex mu;
  std::vector<std::string> lines;
  auto watch = FdWatch::Start(
      {.interval = 10ms, .reserve = 0, .repeat = 60s, .log = [&](const std::string& line) {
         std::lock_guard<std::mutex> lock(mu);
         lines.push_back(line);
       }});
  ASSERT_NE(watch, nullptr);
  const long before = AcceptFailures();
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(ECONNABORTED));
  gpr_log(GPR_ERROR, "connect to %s: %s", "peer", std::strerror(EMFILE));
  EXPECT_EQ(AcceptFailures(), before) << "not a failed accept for want of descriptors";
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(EMFILE));
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(EMFILE));
  EXPECT_EQ(AcceptFailures(), before + 2);

  auto failure_lines = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("could not accept") != std::string::npos;
    });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       failure_lines() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  gpr_log(GPR_ERROR, "Failed accept4: %s", std::strerror(EMFILE));
  std::this_thread::sleep_for(100ms);  // ten more samples
  EXPECT_EQ(failure_lines(), 1);
  watch.reset();
  grpc_shutdown();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("restarts"), std::string::npos) << lines.front();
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
// that does not say (once) that it ran out. gRPC logs the failed accept
// once and then accepts nothing more on the port, so the robots after the
// first refused one are refused too.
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

  std::vector<std::unique_ptr<ServingRobot>> robots;
  int connected = 0;
  int refused = 0;
  for (int i = 0; i < kMaxRobots && refused < 2; ++i) {
    const std::string name = "fd-" + std::to_string(i);
    robots.push_back(std::make_unique<ServingRobot>(port, pki->ca.cert_pem, name));
    if (cloud->WaitForStderr("hostname=" + name + " ", 3s)) {
      ++connected;
    } else {
      ++refused;
    }
  }
  EXPECT_GE(connected, 3) << cloud->Stderr();
  ASSERT_EQ(refused, 2) << "all " << kMaxRobots << " robots fit in " << kToolFdLimit
                        << " descriptors:\n"
                        << cloud->Stderr();
  ASSERT_TRUE(cloud->WaitForStderr("could not accept", 10s)) << cloud->Stderr();

  // The robots that connected before answer, the first and the last.
  EXPECT_TRUE(Ping(*stub, "fd-0").ok()) << Ping(*stub, "fd-0").error_message();
  const std::string last = "fd-" + std::to_string(connected - 1);
  EXPECT_TRUE(Ping(*stub, last).ok()) << Ping(*stub, last).error_message();
  EXPECT_TRUE(cloud->Running());

  // Said once, not once per second.
  std::this_thread::sleep_for(2500ms);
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
