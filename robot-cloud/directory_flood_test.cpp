// Call routing under a flood of directory queries: two in-process nodes
// wired as main.cpp wires them, sharing a real redis-server (Debian's,
// started by the test; skipped without it) that also holds a few thousand
// entries of a third node, so a listing costs the registry real work. While
// clients ask both nodes for ListRobots as fast as they can, a client of
// node A calls a robot on node B: every call must be routed (A's registry
// lookup answers) and succeed.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "robot-cloud/byte_buffers.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/expose.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/late.h"
#include "robot-cloud/registry.h"
#include "robot-cloud/testing/node_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr char kEchoMethod[] = "/test.Echo/Echo";
constexpr char kListRobots[] = "/robot_tunnel.RobotService/ListRobots";
// Entries of a node that holds no robot of the test, for the listings to read.
constexpr int kOtherEntries = 3000;

// One cloud node as main.cpp wires it, with its registry in the test's Redis.
// The routing queue is kept short (8), so that a registry that made routing
// wait behind directory work refuses lookups as soon as more clients than
// that flood the directory (16 per node here), as a node's default queue
// does under a larger flood.
struct Node {
  Node(const cloud::TestPki& pki, int redis_port) {
    std::string error;
    peer = StartNodePeer(pki, late_directory, &error);
    if (peer == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    ExposeOptions expose_options;
    expose_options.fleet = late_fleet;
    expose = ExposeServer::Start(*peer, expose_options, &error);
    if (expose == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    address = "127.0.0.1:" + std::to_string(expose->port());
    directory = Directory::Create({.node = address, .reflection_timeout = 2s});
    RegistryOptions registry_options;
    registry_options.redis_port = redis_port;
    registry_options.node = address;
    registry_options.queue_limit = 8;
    registry_options.reconnect_interval = 100ms;
    registry = Registry::Start(registry_options, [d = directory] { return d->Claims(); });
    NodeLinkOptions links_options;
    links_options.self = address;
    links = std::make_unique<NodeLinks>(links_options);
    fleet = std::make_shared<Fleet>(*peer, directory, registry.get(), links.get());
    late_fleet->Set(fleet);
    late_directory->Set(directory);
  }

  const std::shared_ptr<Late<Directory>> late_directory = std::make_shared<Late<Directory>>();
  const std::shared_ptr<Late<Fleet>> late_fleet = std::make_shared<Late<Fleet>>();
  std::unique_ptr<cloud::CloudPeer> peer;
  std::shared_ptr<Directory> directory;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<NodeLinks> links;
  std::shared_ptr<Fleet> fleet;
  std::unique_ptr<ExposeServer> expose;  // last made, first gone
  std::string address;
};

using ClientCall = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// One generic unary call: the request, the half-close, the response.
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, const char* method,
                  const std::string& robot, const std::string& request, std::string* response) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  if (!robot.empty()) context.AddMetadata("robot", robot);
  const grpc::internal::RpcMethod rpc(method, grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  std::unique_ptr<ClientCall> call(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), rpc, &context));
  call->Write(ToByteBuffer(request));
  call->WritesDone();
  grpc::ByteBuffer buffer;
  if (call->Read(&buffer)) *response = ToString(buffer);
  return call->Finish();
}

std::shared_ptr<grpc::Channel> Loopback(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

RegistryResult LookupNow(Registry& registry, const std::string& key) {
  std::promise<RegistryResult> promise;
  auto future = promise.get_future();
  registry.Lookup({key}, [&promise](RegistryResult result) { promise.set_value(result); });
  if (future.wait_for(kWait) != std::future_status::ready) return {};
  return future.get();
}

TEST(RoutingUnderDirectoryFloodTest, CallsToAnotherNodeAreRoutedWhileClientsFloodTheDirectory) {
  if (!testsupport::RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
  const int redis_port = testsupport::FreeLoopbackPort();
  std::string error;
  auto redis = testsupport::RedisServer::Start(redis_port, kWait, &error);
  ASSERT_NE(redis, nullptr) << error;
  auto pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(pki) << error;

  // A third node's entries: what each listing reads.
  RegistryOptions other_options;
  other_options.redis_port = redis_port;
  other_options.node = "127.0.0.1:9";
  std::vector<KeyClaim> other_claims;
  for (int i = 0; i < kOtherEntries; ++i) {
    other_claims.push_back(
        {.key = "elsewhere-" + std::to_string(i), .since_ms = 1, .tunnel_id = 1000u + i});
  }
  auto other = Registry::Start(other_options, [&other_claims] { return other_claims; });
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return other->stats().claims_written >= static_cast<uint64_t>(kOtherEntries); },
      kWait));

  Node a(*pki, redis_port);
  Node b(*pki, redis_port);
  ASSERT_TRUE(a.expose != nullptr && b.expose != nullptr);
  cloud::testing::FakeRobot robot(b.peer->port(), pki->ca.cert_pem, {{"hostname", {"rb-b"}}}, 60s);
  // Ends when node B ends the tunnel, or at the robot's lifetime.
  std::jthread serving([&robot] {
    robot.ServeCalls([](const std::string& method, const std::string& request) {
      return method == kEchoMethod ? std::vector<std::string>{request} : std::vector<std::string>{};
    });
  });
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const auto found = LookupNow(*a.registry, "rb-b");
        return found.ok && found.entries.count("rb-b") == 1 &&
               found.entries.at("rb-b").node == b.address;
      },
      kWait));

  // The flood: clients that ask both nodes for the whole fleet's robots,
  // as fast as they are answered, until the routed calls are done (or a
  // bound of calls and time).
  std::atomic<int> listed{0};
  std::atomic<int> list_failures{0};
  base::Mutex failure_mu;
  std::string list_failure;  // the last one
  std::vector<std::jthread> flood;
  const auto flood_start = std::chrono::steady_clock::now();
  // Each client is connected before the flood starts: what is measured is
  // how the nodes answer, not how a first connection fares under load.
  std::vector<std::shared_ptr<grpc::Channel>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(Loopback((i % 2 == 0 ? a : b).expose->port()));
    ASSERT_TRUE(clients.back()->WaitForConnected(std::chrono::system_clock::now() + kWait));
  }
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&, channel = clients[i]](std::stop_token stop) {
      const auto end = std::chrono::steady_clock::now() + 60s;
      for (int calls = 0;
           calls < 100000 && !stop.stop_requested() && std::chrono::steady_clock::now() < end;
           ++calls) {
        std::string response;
        const auto status = Call(channel, kListRobots, "", "", &response);
        if (status.ok()) {
          ++listed;
        } else if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++list_failures;
          base::MutexLock lock(failure_mu);
          list_failure = std::to_string(status.error_code()) + " " + status.error_message();
        }
      }
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return listed >= 200; }, kWait));

  auto channel = Loopback(a.expose->port());
  int routed = 0;
  std::string last_error;
  for (int i = 0; i < 40; ++i) {
    const std::string message = "call " + std::to_string(i);
    std::string echo;
    const auto status = Call(channel, kEchoMethod, "rb-b", message, &echo);
    if (status.ok() && echo == message) {
      ++routed;
    } else {
      last_error = std::to_string(status.error_code()) + " " + status.error_message();
    }
  }
  for (auto& thread : flood) thread.request_stop();
  flood.clear();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();

  EXPECT_EQ(routed, 40) << "last failure: " << last_error;
  {
    base::MutexLock lock(failure_mu);
    EXPECT_EQ(list_failures, 0) << "last failure: " << list_failure;
  }
  // The listings were reused: each node read the registry about once per
  // second of the flood, not once per query.
  const auto lists = a.registry->stats().lists + b.registry->stats().lists;
  EXPECT_LE(lists, static_cast<uint64_t>(2 * (seconds + 2)))
      << listed << " queries answered in " << seconds << " s";

  b.peer->Shutdown();  // ends the robot's tunnel, and so its serving
}

}  // namespace
}  // namespace robotagent::robotcloud
