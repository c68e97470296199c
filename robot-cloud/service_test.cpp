// The node as a systemd service: file flags from systemd's credentials, the
// progress probe against real listeners, and the notifications against a
// socket that plays the service manager.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "notify/notify_testing.h"
#include "robot-cloud/flags.h"
#include "robot-cloud/service.h"
#include "tests/support/temp_dir.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

// A bare name is a credential; a path (even a relative one) or no
// credentials directory leaves the flag as given. Catches names joined
// when they should not be (an operator's absolute path redirected) and a
// credential left unresolved.
TEST(ServiceCredentialsTest, BareFileNamesAreCredentials) {
  const struct {
    const char* value;
    const char* dir;
    const char* path;
  } cases[] = {
      {"server.pem", "/run/credentials/robot-cloud.service",
       "/run/credentials/robot-cloud.service/server.pem"},
      {"/etc/robot-cloud/server.pem", "/run/creds", "/etc/robot-cloud/server.pem"},
      {"./server.pem", "/run/creds", "./server.pem"},
      {"certs/server.pem", "/run/creds", "certs/server.pem"},
      {"..", "/run/creds", ".."},
      {"server.pem", "", "server.pem"},
      {"", "/run/creds", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialPath(c.value, c.dir), c.path) << c.value << " in " << c.dir;
  }
}

// Every file flag is resolved; one whose credential is the unit's "none"
// (the operator has not put the file in place) is refused by its flag,
// instead of failing later as a certificate that does not parse.
TEST(ServiceCredentialsTest, EveryFileFlagResolvesAndNoneIsRefusedByName) {
  testsupport::TempDir dir("service-test");
  ASSERT_TRUE(dir.ok());
  for (const char* name : {"server.pem", "server.key", "gateway.key", "node-ca.pem"}) {
    dir.Write(name, "PEM");
  }
  dir.Write("gateway.pem", "none");
  Flags flags;
  flags.cert_file = "server.pem";
  flags.key_file = "server.key";
  flags.node_ca_file = "node-ca.pem";
  flags.expose_key_file = "/etc/robot-cloud/gateway.key";
  const std::string root = dir.path().string();
  EXPECT_EQ(ResolveCredentialFlags(&flags, root), std::nullopt);
  EXPECT_EQ(flags.cert_file, root + "/server.pem");
  EXPECT_EQ(flags.key_file, root + "/server.key");
  EXPECT_EQ(flags.node_ca_file, root + "/node-ca.pem");
  EXPECT_EQ(flags.expose_key_file, "/etc/robot-cloud/gateway.key");
  EXPECT_EQ(flags.expose_cert_file, "");

  flags.expose_cert_file = "gateway.pem";
  const auto refused = ResolveCredentialFlags(&flags, root);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("--expose-cert gateway.pem: the service's credential holds \"none\"", 0),
            0u)
      << *refused;
}

TEST(ServiceProbeTest, WildcardHostsAreProbedOnLoopback) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8443", "127.0.0.1:9"}, {"[::]:8443", "[::1]:9"}, {"10.1.2.3:8443", "10.1.2.3:9"},
      {"127.0.0.1:0", "127.0.0.1:9"},  {"[::1]:1", "[::1]:9"},
  };
  for (const auto& [listen, probe] : cases) EXPECT_EQ(ProbeAddress(listen, 9), probe) << listen;
}

// A loopback port whose socket listens but is never accepted from: the
// kernel completes TCP handshakes into its backlog all the same, as it
// does for gRPC's listener once gRPC stops accepting.
struct UnacceptedPort {
  UnacceptedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~UnacceptedPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The probe succeeds against the node's real TLS listener, whether or not
// it asks robots for certificates, and fails against a port that is closed
// or only accepted by the kernel. Catches a probe that takes a TCP connect
// for progress, and one that needs a handshake the port refuses.
TEST(ServiceProbeTest, TheProbeNeedsTheListenerToAcceptAndAnswer) {
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;
  for (const bool robot_certificates : {false, true}) {
    SCOPED_TRACE(robot_certificates ? "robots present certificates" : "any client");
    auto peer =
        cloud::CloudPeer::Start({.server_cert_pem = pki->server.cert_pem,
                                 .server_key_pem = pki->server.key_pem,
                                 .robot_ca_pem = robot_certificates ? pki->ca.cert_pem : ""},
                                &error);
    ASSERT_NE(peer, nullptr) << error;
    EXPECT_TRUE(TlsPortAnswers(ProbeAddress("0.0.0.0:0", peer->port()), 10s));
    const int port = peer->port();
    peer->Shutdown();
    peer.reset();
    EXPECT_FALSE(TlsPortAnswers("127.0.0.1:" + std::to_string(port), 2s));
  }
  UnacceptedPort unaccepted;
  ASSERT_NE(unaccepted.port, 0);
  EXPECT_FALSE(TlsPortAnswers("127.0.0.1:" + std::to_string(unaccepted.port), 300ms));
}

// The service manager's view: READY=1 with the status first, WATCHDOG=1
// only while the probe passes, the status again when its text changes,
// STOPPING=1 at the end. Catches pings that do not depend on the probe (a
// hung node kept alive) and a status that never follows the robots.
TEST(ServiceMonitorTest, NotifiesReadinessStatusProgressAndStop) {
  notify::testing::ManagerSocket manager(notify::testing::AddressKind::kAbstract);
  ASSERT_TRUE(manager.bound());
  std::atomic<bool> healthy{true};
  base::Mutex mu;
  std::string status = "Serving 0 robots";
  ServiceOptions options;
  options.socket = notify::NotifySocket(manager.address());
  options.watchdog = 400ms;
  options.probe = [&] { return healthy.load(); };
  options.status = [&] {
    base::MutexLock lock(mu);
    return status;
  };
  options.status_every = 50ms;
  ServiceMonitor monitor(options);
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Serving 0 robots");

  // Reads datagrams until one equals `wanted`; bounded in count and time.
  auto receive_until = [&](const std::string& wanted) {
    for (int i = 0; i < 200; ++i) {
      auto datagram = manager.Receive(5s);
      if (!datagram) return false;
      if (*datagram == wanted) return true;
    }
    return false;
  };
  EXPECT_TRUE(receive_until("WATCHDOG=1"));
  {
    base::MutexLock lock(mu);
    status = "Serving 3 robots";
  }
  EXPECT_TRUE(receive_until("STATUS=Serving 3 robots"));

  // Once the probe fails, pings stop within half the interval (progress
  // goes stale) and none come for a whole interval after that.
  healthy = false;
  const auto stale_by = std::chrono::steady_clock::now() + 200ms + 150ms;
  int late_pings = 0;
  for (int i = 0; i < 200; ++i) {
    auto datagram = manager.Receive(400ms);
    if (!datagram) break;
    if (*datagram == "WATCHDOG=1" && std::chrono::steady_clock::now() > stale_by) ++late_pings;
  }
  EXPECT_EQ(late_pings, 0);

  monitor.Stopping("stopping");
  EXPECT_TRUE(receive_until("STOPPING=1\nSTATUS=stopping"));
}

}  // namespace
}  // namespace robotagent::robotcloud
