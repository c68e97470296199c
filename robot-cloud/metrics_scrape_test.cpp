// The node's metrics as a scraper reads them from /metrics: the bounded
// method labels, and the tunnels and refusals counted by admission.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "robot-cloud/admission.h"
#include "robot-cloud/metrics.h"
#include "tests/support/eventually.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

// Catches a label that takes whatever method a client names (an unbounded
// label set a client could grow at will), and known methods lumped together.
TEST(MetricsTest, OnlyMethodsOfKnownServicesAreLabelsByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/robot_ping.RobotPingService/Ping", "/robot_ping.RobotPingService/Ping"},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
       "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
      {"/robot_ping.RobotPingService/NoSuchMethod", "other"},
      {"/no.such.Service/Ping", "other"},
      {"/robot_ping.RobotPingService/", "other"},
      {"robot_ping.RobotPingService/Ping", "other"},
      {"/robot_ping.RobotPingService.Ping", "other"},
      {"", "other"},
  };
  for (const auto& [method, label] : cases)
    EXPECT_EQ(metrics::MethodLabel(method), label) << method;
}

// The body of GET /metrics on loopback `port`; empty on failure.
std::string Scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string response;
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (int reads = 0; reads < 1000; ++reads) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The value of the sample `series` (name and labels, as written) in a
// scraped body; nullopt when it is not there.
std::optional<double> Sample(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// Catches tunnels and refusals that are not counted, or counted under
// another reason or budget than the one that applied, and a robots gauge
// that does not follow the tunnels.
TEST(MetricsTest, AdmissionCountsTunnelsByReasonAndRefusalsByBudget) {
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;
  std::atomic<long> free_fds{1000};
  auto admission = std::make_shared<Admission>(
      AdmissionOptions{.max_robots = 1,
                       .fd_reserve = 10,
                       .recount = 0ms,
                       .free_fds = [&free_fds]() -> std::optional<long> { return free_fds.load(); },
                       .log = nullptr});
  auto server = metrics::Serve(
      "127.0.0.1:0",
      {.robots_connected = [admission] { return static_cast<double>(admission->robots()); },
       .file_descriptors_left = [&free_fds] { return static_cast<double>(free_fds.load()); }},
      &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_NE(server->port(), 0);
  cloud::PeerOptions options{.server_cert_pem = pki->server.cert_pem,
                             .server_key_pem = pki->server.key_pem};
  options.end_when_robot_closes = true;
  options.on_tunnel = [admission](const std::shared_ptr<cloud::Tunnel>& tunnel) {
    admission->Admit(tunnel);
  };
  auto peer = cloud::CloudPeer::Start(options, &error);
  ASSERT_NE(peer, nullptr) << error;
  auto robot = [&](const std::string& name) {
    return std::make_unique<cloud::testing::FakeRobot>(
        peer->port(), pki->ca.cert_pem, grpctunnel::Metadata{{"hostname", {name}}}, 20s);
  };
  const std::string series[] = {
      "robot_cloud_tunnels_opened_total",
      "robot_cloud_tunnels_ended_total{reason=\"closed\"}",
      "robot_cloud_tunnels_ended_total{reason=\"refused\"}",
      "robot_cloud_refusals_total{budget=\"max_robots\"}",
      "robot_cloud_refusals_total{budget=\"fd_reserve\"}",
      "robot_cloud_robots_connected",
  };
  // Each series now, absent ones as 0.
  auto read = [&] {
    const std::string body = Scrape(server->port());
    std::map<std::string, double> values;
    for (const auto& name : series) values[name] = Sample(body, name).value_or(0);
    return values;
  };
  const auto before = read();
  // Waits for each series to have moved by `delta` from `before`.
  auto moved = [&](const std::map<std::string, double>& delta) {
    std::map<std::string, double> now;
    const bool reached = testsupport::Eventually(
        [&] {
          now = read();
          for (const auto& [name, by] : delta) {
            if (now[name] != before.at(name) + by) return false;
          }
          return true;
        },
        10s);
    std::ostringstream text;
    for (const auto& [name, value] : now) text << name << " " << value << "\n";
    return ::testing::AssertionResult(reached) << text.str();
  };

  // Series by name, for the steps below.
  const auto& opened = series[0];
  const auto& closed = series[1];
  const auto& refused = series[2];
  const auto& by_count = series[3];
  const auto& by_fds = series[4];
  const auto& connected = series[5];

  auto first = robot("rb-1");
  EXPECT_TRUE(moved({{opened, 1}, {connected, 1}}));
  EXPECT_EQ(robot("rb-2")->DrainAndFinish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(moved({{refused, 1}, {by_count, 1}, {by_fds, 0}, {opened, 1}}));
  // The first robot ends its tunnel itself.
  ASSERT_TRUE(first->WritesDone());
  EXPECT_TRUE(first->DrainAndFinish().ok());
  EXPECT_TRUE(moved({{closed, 1}, {connected, 0}}));
  free_fds = 5;
  EXPECT_EQ(robot("rb-3")->DrainAndFinish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(moved({{refused, 2}, {by_count, 1}, {by_fds, 1}}));
  free_fds = 1000;
  // A robot that goes without a word (its call cancelled).
  auto fourth = robot("rb-4");
  EXPECT_TRUE(moved({{opened, 2}, {connected, 1}}));
  fourth.reset();
  EXPECT_TRUE(moved({{closed, 2}, {connected, 0}}));
  EXPECT_EQ(Sample(Scrape(server->port()), "robot_cloud_file_descriptors_left"), 1000);
  peer->Shutdown();
}

}  // namespace
}  // namespace robotagent::robotcloud
