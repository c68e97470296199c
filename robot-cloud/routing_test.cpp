// The node's routing over in-process pieces, without root or Redis: cloud
// peers with fake robots, nodes wired as main.cpp wires them on ports the
// system chooses, a table standing in for the registry, and plain gRPC
// clients and servers on loopback. Covered: where the fleet sends a call
// and how it answers the directory across nodes (fleet.cpp), a call
// forwarded to another node (forwarding.cpp), and the gateway's bridge
// between a gRPC client and a tunnelled call (expose.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "cloud/robot_tunnel.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/wire.h"
#include "robot-cloud/byte_buffers.h"
#include "robot-cloud/callers.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/expose.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/late.h"
#include "robot-cloud/registry.h"
#include "robot-cloud/testing/node_peer.h"
#include "tests/support/eventually.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace wire = grpctunnel::wire;

constexpr auto kWait = 20s;
constexpr char kEchoMethod[] = "/test.Echo/Echo";

bool Eventually(const std::function<bool()>& done) { return testsupport::Eventually(done, kWait); }

// Bytes no text conversion survives: NULs, high bytes, and more than one
// tunnel frame holds.
std::string Binary(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

// Plaintext links of the node at `self`.
NodeLinkOptions LinksFrom(const std::string& self) {
  NodeLinkOptions options;
  options.self = self;
  return options;
}

// The registry as a table the test fills before the calls: answers at once
// on the caller's thread, and counts the questions.
class TableRegistry final : public RegistryView {
 public:
  void Lookup(std::vector<std::string> keys, RegistryDone done) override {
    auto result = Table();
    std::erase_if(result.entries, [&](const auto& entry) {
      return std::find(keys.begin(), keys.end(), entry.first) == keys.end();
    });
    done(std::move(result));
  }
  void DirectoryLookup(std::vector<std::string> keys, RegistryDone done) override {
    Lookup(std::move(keys), std::move(done));
  }
  void List(RegistryDone done) override { done(Table()); }
  bool HeldHere(const std::string& key) const override { return held.count(key) != 0; }
  bool connected() const override { return up; }

  std::map<std::string, std::string> where;  // robot key -> node
  std::set<std::string> held;                // HeldHere
  bool up = true;                            // connected, and lookups answer
  std::atomic<int> questions{0};

 private:
  RegistryResult Table() {
    ++questions;
    RegistryResult result;
    if (!up) {
      result.error = "the registry is away";
      return result;
    }
    result.ok = true;
    for (const auto& [key, node] : where) {
      result.entries[key] = RegistryEntry{.since_ms = 1, .tunnel_id = 1, .node = node};
    }
    return result;
  }
};

// A node's log lines, kept for the test.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      base::MutexLock lock(mu_);
      text_ += line + "\n";
    };
  }
  std::string Text() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// How a node is made beyond the defaults: who may call its gateway, and
// whether the gateway serves TLS with the PKI's server certificate (then
// links to other nodes are mutual TLS under `node_ca`, presenting
// `node_cert`).
struct NodeSetup {
  std::shared_ptr<const CallerAuth> auth;
  bool tls = false;
  std::string node_ca;
  std::optional<cloud::CertAndKey> node_cert;
};

// One cloud node as main.cpp wires it: the peer, the gateway, then the
// directory and fleet that need the gateway's port, found through Lates.
struct Node {
  explicit Node(const cloud::TestPki& pki, const NodeSetup& setup = {}) {
    std::string error;
    ExposeOptions expose_options;
    expose_options.fleet = late_fleet;
    expose_options.auth = setup.auth;
    expose_options.log = log.Sink();
    expose_options.access_log = log.Sink();
    if (setup.tls) {
      expose_options.cert_pem = pki.server.cert_pem;
      expose_options.key_pem = pki.server.key_pem;
    }
    // As main.cpp wires them: the gateway's calls on the peer's thread.
    expose = ExposeServer::Create(expose_options, &error);
    if (expose == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    peer = StartNodePeer(pki, late_directory, &error);
    if (peer == nullptr || !expose->Serve(*peer, &error)) {
      ADD_FAILURE() << error;
      return;
    }
    address = "127.0.0.1:" + std::to_string(expose->port());
    directory = Directory::Create({.node = address, .reflection_timeout = 2s});
    NodeLinkOptions link_options = LinksFrom(address);
    link_options.tls = setup.tls;
    link_options.root_pem = setup.node_ca;
    if (setup.node_cert) {
      link_options.cert_pem = setup.node_cert->cert_pem;
      link_options.key_pem = setup.node_cert->key_pem;
    }
    links = std::make_unique<NodeLinks>(link_options);
    fleet = std::make_shared<Fleet>(*peer, directory, &registry, links.get());
    late_fleet->Set(fleet);
    late_directory->Set(directory);
  }

  // The route Resolve gives.
  Route Resolve(const std::optional<std::string>& selector, bool forwarded) {
    std::promise<Route> route;
    fleet->Resolve(selector, forwarded, [&route](Route found) { route.set_value(found); });
    auto answer = route.get_future();
    EXPECT_EQ(answer.wait_for(kWait), std::future_status::ready);
    return answer.get();
  }

  // The serialised answer of a directory call, asked of this node's fleet.
  std::string Answer(const std::string& method, const std::string& request) {
    std::promise<std::pair<grpc::Status, std::string>> answer;
    fleet->Answer(std::string(kRobotServicePrefix) + method, request, false,
                  std::chrono::system_clock::now() + kWait,
                  [&answer](grpc::Status status, std::string response) {
                    answer.set_value({status, response});
                  });
    auto result = answer.get_future();
    EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
    auto [status, response] = result.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  Lines log;
  TableRegistry registry;
  const std::shared_ptr<Late<Directory>> late_directory = std::make_shared<Late<Directory>>();
  const std::shared_ptr<Late<Fleet>> late_fleet = std::make_shared<Late<Fleet>>();
  // The gateway's calls run on the peer's thread: it goes before the peer.
  std::unique_ptr<cloud::CloudPeer> peer;
  std::unique_ptr<ExposeServer> expose;
  std::shared_ptr<Directory> directory;
  std::unique_ptr<NodeLinks> links;
  std::shared_ptr<Fleet> fleet;
  std::string address;
};

// A robot that serves its calls on a thread of its own until its node ends
// the tunnel: echo calls get each request back; others get no answer.
class ServingRobot {
 public:
  ServingRobot(const Node& node, const std::string& ca_pem, const std::string& hostname)
      : robot_(node.peer->port(), ca_pem, {{"hostname", {hostname}}}, kWait), thread_([this] {
          robot_.ServeCalls([](const std::string& method, const std::string& request) {
            return method == kEchoMethod ? std::vector<std::string>{request}
                                         : std::vector<std::string>{};
          });
        }) {}
  ~ServingRobot() { thread_.join(); }

 private:
  cloud::testing::FakeRobot robot_;
  std::thread thread_;
};

using ClientCall = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// A generic streaming call of `method` (which must outlive the call), as
// any gRPC client makes it.
std::unique_ptr<ClientCall> StartClientCall(const std::shared_ptr<grpc::Channel>& channel,
                                            const char* method, grpc::ClientContext* context) {
  const grpc::internal::RpcMethod rpc(method, grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  return std::unique_ptr<ClientCall>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), rpc, context));
}

std::shared_ptr<grpc::Channel> Loopback(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

// Writes `messages` and half-closes, on a thread of its own: the test's
// thread meanwhile plays the robot.
std::jthread WriteAll(ClientCall* call, std::vector<std::string> messages) {
  return std::jthread([call, messages = std::move(messages)] {
    for (const auto& message : messages) {
      if (!call->Write(ToByteBuffer(message))) return;
    }
    call->WritesDone();
  });
}

std::vector<std::string> ReadAll(ClientCall* call) {
  std::vector<std::string> messages;
  grpc::ByteBuffer buffer;
  while (messages.size() < 100 && call->Read(&buffer)) messages.push_back(ToString(buffer));
  return messages;
}

class RobotCloudRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = cloud::MakeLocalhostPki(&error);
    ASSERT_TRUE(pki_) << error;
  }

  std::unique_ptr<Node> StartNode(const NodeSetup& setup = {}) {
    auto node = std::make_unique<Node>(*pki_, setup);
    return node->expose != nullptr ? std::move(node) : nullptr;
  }

  ServingRobot* Serve(const Node& node, const std::string& hostname) {
    robots_.push_back(std::make_unique<ServingRobot>(node, pki_->ca.cert_pem, hostname));
    return robots_.back().get();
  }

  std::optional<cloud::TestPki> pki_;
  // Declared before the nodes, so the nodes go first: their end of the
  // tunnels ends each robot's serving.
  std::vector<std::unique_ptr<ServingRobot>> robots_;
};

// ---- Where the fleet sends a call ----

TEST_F(RobotCloudRoutingTest, TheFleetSendsEachCallWhereTheRegistrySaysItsRobotIs) {
  auto node = StartNode();
  ASSERT_NE(node, nullptr);
  cloud::testing::FakeRobot robot(node->peer->port(), pki_->ca.cert_pem,
                                  {{"hostname", {"rb-here"}}}, kWait);
  ASSERT_TRUE(Eventually([&] { return node->directory->Find("rb-here") != nullptr; }));
  const std::string self = node->address;
  const std::string other = "127.0.0.2:1";

  const struct {
    const char* what;
    std::optional<std::string> selector;
    bool forwarded;
    std::map<std::string, std::string> where;
    std::set<std::string> held;
    bool up;
    // Expected: a tunnel of this node by its label, another node, or a
    // refusal containing this text; and whether the registry was asked.
    std::string tunnel;
    std::string node;
    std::string refusal;
    bool asked;
  } cases[] = {
      {"held here",
       "rb-here",
       false,
       {{"rb-here", other}},
       {"rb-here"},
       true,
       "#1 rb-here",
       "",
       "",
       false},
      {"a newer tunnel elsewhere",
       "rb-here",
       false,
       {{"rb-here", other}},
       {},
       true,
       "",
       other,
       "",
       true},
      {"here, registry away", "rb-here", false, {}, {}, false, "#1 rb-here", "", "", false},
      {"on another node", "rb-there", false, {{"rb-there", other}}, {}, true, "", other, "", true},
      {"forwarded to this node",
       "rb-there",
       true,
       {{"rb-there", other}},
       {},
       true,
       "",
       "",
       "no connected robot is named rb-there",
       false},
      {"nowhere",
       "rb-gone",
       false,
       {},
       {},
       true,
       "",
       "",
       "no connected robot is named rb-gone",
       true},
      {"the registry names this node",
       "rb-gone",
       false,
       {{"rb-gone", self}},
       {},
       true,
       "",
       "",
       "no connected robot is named rb-gone",
       true},
      {"registry away",
       "rb-there",
       false,
       {{"rb-there", other}},
       {},
       false,
       "",
       "",
       "no connected robot is named rb-there; the fleet's registry cannot say where it is: the "
       "registry is away",
       true},
      {"this node's tunnel key", "#1@" + self, false, {}, {}, true, "#1 rb-here", "", "", false},
      {"another node's tunnel key, in the registry",
       "#4@" + other,
       false,
       {{"#4@" + other, other}},
       {},
       true,
       "",
       other,
       "",
       true},
      {"another node's tunnel key, not in the registry",
       "#4@" + other,
       false,
       {},
       {},
       true,
       "",
       "",
       "robot #4@" + other + " is not in the fleet's registry",
       true},
      {"a tunnel key whose entry names another node",
       "#4@" + other,
       false,
       {{"#4@" + other, "127.0.0.3:1"}},
       {},
       true,
       "",
       "",
       "is not in the fleet's registry",
       true},
      {"another node's tunnel key, forwarded",
       "#4@" + other,
       true,
       {},
       {},
       true,
       "",
       "",
       "robot #4@" + other + " is not on node " + self,
       false},
      {"no selector, one robot", std::nullopt, false, {}, {}, true, "#1 rb-here", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node->registry.where = c.where;
    node->registry.held = c.held;
    node->registry.up = c.up;
    node->registry.questions = 0;
    const Route route = node->Resolve(c.selector, c.forwarded);
    EXPECT_EQ(route.tunnel != nullptr ? Label(*route.tunnel) : "", c.tunnel);
    EXPECT_EQ(route.node, c.node);
    EXPECT_NE(route.refusal.error_message().find(c.refusal), std::string::npos)
        << route.refusal.error_message();
    EXPECT_EQ(route.refusal.ok(), c.refusal.empty());
    EXPECT_EQ(node->registry.questions > 0, c.asked);
  }
}

// Node B's registry wrongly gives both robots to node A: only the hop
// header keeps B from asking A back, which would lose rb-b.
TEST_F(RobotCloudRoutingTest, TheFleetAnswersTheDirectoryForRobotsOnEveryNode) {
  auto a = StartNode();
  auto b = StartNode();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  Serve(*a, "rb-a");
  Serve(*b, "rb-b");
  ASSERT_TRUE(Eventually([&] {
    return a->directory->Find("rb-a") != nullptr && b->directory->Find("rb-b") != nullptr;
  }));
  a->registry.where = {{"rb-a", a->address}, {"rb-b", b->address}};
  b->registry.where = {{"rb-a", a->address}, {"rb-b", a->address}};

  robot_tunnel::ListRobotsResponse list;
  ASSERT_TRUE(list.ParseFromString(a->Answer("ListRobots", "")));
  std::set<std::string> keys;
  for (const auto& [key, robot] : list.robots()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"rb-a", "rb-b"}));

  robot_tunnel::GetRobotsStatusRequest ask;
  for (const char* key : {"rb-b", "rb-none", "rb-a"}) ask.add_robot_keys(key);
  robot_tunnel::GetRobotsStatusResponse status;
  ASSERT_TRUE(status.ParseFromString(a->Answer("GetRobotsStatus", ask.SerializeAsString())));
  EXPECT_EQ(std::vector<std::string>(status.active_robot_keys().begin(),
                                     status.active_robot_keys().end()),
            (std::vector<std::string>{"rb-b", "rb-a"}));
}

// A client of node A calls a robot on node B: the call goes through both
// gateways and B's tunnel and back, every byte intact. B's registry points
// back to A, so a call that lost its hop header would go round.
TEST_F(RobotCloudRoutingTest, ACallThroughAnotherNodeReachesItsRobotByteForByte) {
  auto a = StartNode();
  auto b = StartNode();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  Serve(*b, "rb-b");
  ASSERT_TRUE(Eventually([&] { return b->directory->Find("rb-b") != nullptr; }));
  a->registry.where = {{"rb-b", b->address}};
  b->registry.where = {{"rb-b", a->address}};

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  context.AddMetadata("robot", "rb-b");
  auto call = StartClientCall(Loopback(a->expose->port()), kEchoMethod, &context);
  const std::vector<std::string> messages = {Binary(10, '\0'), "",
                                             Binary(3 * wire::kMaxChunk + 5, 'a')};
  WriteAll(call.get(), messages).join();
  EXPECT_EQ(ReadAll(call.get()), messages);
  const grpc::Status status = call->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
}

// ---- A call forwarded to another node ----

// The other node, as a plain gRPC server: records what arrives, answers
// with headers, an echo of each message, trailers and a status with details.
class RecordingNode final : public grpc::CallbackGenericService {
 public:
  struct Seen {
    std::string method;
    grpctunnel::Metadata headers;
    std::vector<std::string> messages;
    bool half_closed = false;
  };

  static inline const grpc::Status kStatus{grpc::StatusCode::FAILED_PRECONDITION, "not now",
                                           "\x08\x09\x12\x07not now\x1a\x00"s};

  RecordingNode() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~RecordingNode() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What the server saw once the call was over.
  std::optional<Seen> Wait() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const auto deadline = base::CondVar::Clock::now() + kWait;
    while (!done_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (!done_) return std::nullopt;
    return seen_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    ++calls_;
    return new Reactor(this, context);
  }

  // The calls that arrived so far.
  int calls() const { return calls_; }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingNode* node, grpc::GenericCallbackServerContext* context)
        : node_(node), context_(context) {
      seen_.method = context->method();
      seen_.headers = grpctunnel::FromGrpc(context->client_metadata());
      context->AddInitialMetadata("x-node", "b");
      StartSendInitialMetadata();
      StartRead(&buffer_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        seen_.half_closed = true;
        context_->AddTrailingMetadata("x-trail", "t");
        Finish(kStatus);
        return;
      }
      seen_.messages.push_back(ToString(buffer_));
      echo_ = buffer_;
      StartWrite(&echo_);
    }
    void OnWriteDone(bool ok) override {
      if (ok) StartRead(&buffer_);
    }
    void OnDone() override {
      {
        base::MutexLock lock(node_->mu_);
        node_->seen_ = seen_;
        node_->done_ = true;
        node_->cv_.NotifyAll();
      }
      delete this;
    }

   private:
    RecordingNode* const node_;
    grpc::GenericCallbackServerContext* const context_;
    Seen seen_;
    grpc::ByteBuffer buffer_;
    grpc::ByteBuffer echo_;
  };

  int port_ = 0;
  std::atomic<int> calls_{0};
  std::unique_ptr<grpc::Server> server_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Seen seen_ GUARDED_BY(mu_);
};

// What an upstream's observer got, in order.
class RecordingObserver final : public cloud::CallObserver {
 public:
  void OnHeaders(const cloud::Metadata& headers) override {
    base::MutexLock lock(mu_);
    events_.push_back("headers");
    headers_ = headers;
  }
  void OnMessage(std::string message) override {
    base::MutexLock lock(mu_);
    events_.push_back("message");
    messages_.push_back(std::move(message));
  }
  void OnClose(const cloud::CallEnd& end) override {
    base::MutexLock lock(mu_);
    events_.push_back("close");
    end_ = end;
    cv_.NotifyAll();
  }

  struct Seen {
    std::vector<std::string> events;
    cloud::Metadata headers;
    std::vector<std::string> messages;
    std::optional<cloud::CallEnd> end;
  };
  Seen WaitClose() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const auto deadline = base::CondVar::Clock::now() + kWait;
    while (!end_ && cv_.WaitUntil(mu_, deadline)) {
    }
    return Seen{events_, headers_, messages_, end_};
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  cloud::Metadata headers_ GUARDED_BY(mu_);
  std::vector<std::string> messages_ GUARDED_BY(mu_);
  std::optional<cloud::CallEnd> end_ GUARDED_BY(mu_);
};

// The caller's hop header is replaced by this node's own; everything else
// passes, and the other node's answer comes back whole and in order.
TEST(RobotCloudForwardingTest, ACallToAnotherNodeCarriesItsBytesAndThisNodesHop) {
  RecordingNode other;
  NodeLinks links(LinksFrom("127.0.0.1:7001"));
  auto observer = std::make_shared<RecordingObserver>();
  const std::string blob = "\x00\x01\xff"s;
  const cloud::Metadata headers = {{"robot", {"rb-b"}},
                                   {"x-app", {"one", "two"}},
                                   {kHopKey, {"spoofed"}},
                                   {"trace-bin", {blob}}};
  std::string error;
  auto call = links.StartCall(other.address(), kEchoMethod, headers,
                              std::chrono::system_clock::now() + kWait, observer, &error);
  ASSERT_NE(call, nullptr) << error;
  const std::vector<std::string> messages = {Binary(5, '\0'), "", Binary(70000, 'x')};
  std::atomic<int> sent{0};
  for (const auto& message : messages) {
    EXPECT_TRUE(call->SendMessage(message, [&sent](bool ok) { sent += ok ? 1 : 0; }).ok());
  }
  call->HalfClose();
  EXPECT_FALSE(call->SendMessage("late", nullptr).ok());

  const auto seen = other.Wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, kEchoMethod);
  EXPECT_EQ(seen->messages, messages);
  EXPECT_TRUE(seen->half_closed);
  EXPECT_EQ(cloud::MetadataValues(seen->headers, kHopKey),
            std::vector<std::string>{"127.0.0.1:7001"});
  EXPECT_EQ(cloud::MetadataValues(seen->headers, "robot"), std::vector<std::string>{"rb-b"});
  EXPECT_EQ(cloud::MetadataValues(seen->headers, "x-app"),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cloud::MetadataValues(seen->headers, "trace-bin"), std::vector<std::string>{blob});

  const auto back = observer->WaitClose();
  ASSERT_TRUE(back.end);
  EXPECT_EQ(back.events,
            (std::vector<std::string>{"headers", "message", "message", "message", "close"}));
  EXPECT_EQ(cloud::MetadataValues(back.headers, "x-node"), std::vector<std::string>{"b"});
  EXPECT_EQ(back.messages, messages);
  EXPECT_EQ(back.end->status.error_code(), RecordingNode::kStatus.error_code());
  EXPECT_EQ(back.end->status.error_message(), RecordingNode::kStatus.error_message());
  EXPECT_EQ(back.end->status.error_details(), RecordingNode::kStatus.error_details());
  EXPECT_EQ(cloud::MetadataValues(back.end->trailers, "x-trail"), std::vector<std::string>{"t"});
  EXPECT_EQ(sent.load(), 3);
}

// A plaintext node calls other nodes on loopback only: an address the
// registry names that only looks like loopback gets no channel, so no call
// and no name lookup leaves the machine in plaintext.
TEST(RobotCloudForwardingTest, PlaintextLinksGoToLoopbackNodesOnly) {
  NodeLinks links(LinksFrom("127.0.0.1:7001"));
  for (const char* node : {"127.example.com:1", "localhost.example.com:1", "[::ffff:10.0.0.1]:1"}) {
    SCOPED_TRACE(node);
    std::string error;
    EXPECT_EQ(links.StartCall(node, kEchoMethod, {}, std::chrono::system_clock::now() + kWait,
                              std::make_shared<RecordingObserver>(), &error),
              nullptr);
    EXPECT_NE(error.find("not on a loopback address"), std::string::npos) << error;
    std::promise<grpc::Status> unary;
    links.Unary(node, kEchoMethod, "", {}, std::chrono::system_clock::now() + kWait,
                [&unary](grpc::Status status, std::string) { unary.set_value(status); });
    auto status = unary.get_future();
    ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(status.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

// A client connection with no call open is closed after the gateway's idle
// time, so idle clients do not keep the descriptors robots need; the client
// connects again for its next call.
TEST_F(RobotCloudRoutingTest, TheGatewayClosesIdleClientConnections) {
  std::string error;
  auto peer = cloud::CloudPeer::Start(
      {.server_cert_pem = pki_->server.cert_pem, .server_key_pem = pki_->server.key_pem}, &error);
  ASSERT_NE(peer, nullptr) << error;
  ExposeOptions options;
  options.max_idle = 200ms;
  auto expose = ExposeServer::Start(*peer, options, &error);
  ASSERT_NE(expose, nullptr) << error;
  auto channel = Loopback(expose->port());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));
  EXPECT_TRUE(Eventually([&] { return channel->GetState(false) == GRPC_CHANNEL_IDLE; }))
      << "still " << channel->GetState(false);
  // And the next call connects again (no robot: refused by the gateway).
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto call = StartClientCall(channel, kEchoMethod, &context);
  call->WritesDone();
  const grpc::Status status = call->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "no robot is connected");
}

// ---- The gateway's bridge ----

// A gateway of one robot that the test drives frame by frame.
class RobotCloudBridgeTest : public RobotCloudRoutingTest {
 protected:
  void SetUp() override {
    RobotCloudRoutingTest::SetUp();
    Start({}, {});
  }

  // (Re)starts the peer, the gateway and the robot with these options (the
  // certificates and the log are the fixture's).
  void Start(cloud::PeerOptions peer_options, ExposeOptions options) {
    robot_.reset();
    expose_.reset();
    peer_.reset();
    std::string error;
    options.log = [this](const std::string& line) {
      base::MutexLock lock(log_mu_);
      log_.push_back(line);
    };
    options.access_log = options.log;
    // As main.cpp wires them: the gateway's calls on the peer's thread.
    expose_ = ExposeServer::Create(options, &error);
    ASSERT_NE(expose_, nullptr) << error;
    peer_options.server_cert_pem = pki_->server.cert_pem;
    peer_options.server_key_pem = pki_->server.key_pem;
    peer_ = cloud::CloudPeer::Start(peer_options, &error);
    ASSERT_NE(peer_, nullptr) << error;
    ASSERT_TRUE(expose_->Serve(*peer_, &error)) << error;
    robot_ = std::make_unique<cloud::testing::FakeRobot>(
        peer_->port(), pki_->ca.cert_pem, grpctunnel::Metadata{{"hostname", {"rb-1"}}}, kWait);
    ASSERT_TRUE(Eventually([&] { return peer_->Tunnels().size() == 1; }));
  }

  // The next frame from the cloud; a frame of no kind once the tunnel ended.
  tunnelpb::ClientToServer Next() {
    tunnelpb::ClientToServer frame;
    if (!robot_->Read(&frame)) frame.Clear();
    return frame;
  }

  // The next frame of a call the client cancelled while the gateway waited
  // for its next message: a cancel, which a half-close may precede. gRPC
  // fails the gateway's read before it tells of the cancel, and the gateway
  // waits for the cancel only as long as the events already on its way.
  tunnelpb::ClientToServer NextAfterCancel() {
    tunnelpb::ClientToServer frame = Next();
    if (frame.has_half_close()) frame = Next();
    return frame;
  }

  // The request messages of stream `id`, reassembled, up to its half-close
  // (true) or another frame (false, which `last` gets).
  std::vector<std::string> ReadRequests(int64_t id, tunnelpb::ClientToServer* last) {
    std::vector<std::string> messages;
    wire::MessageAssembler assembler;
    for (int frames = 0; frames < 1000; ++frames) {
      *last = Next();
      if (last->stream_id() != id) break;
      wire::MessageAssembler::Result result;
      if (last->has_request_message()) {
        auto* start = last->mutable_request_message();
        result = assembler.Start(start->size(), std::move(*start->mutable_data()));
      } else if (last->has_more_request_data()) {
        result = assembler.More(last->more_request_data());
      } else {
        break;
      }
      if (result == wire::MessageAssembler::Result::kComplete) {
        messages.push_back(assembler.Take());
      } else if (result != wire::MessageAssembler::Result::kIncomplete) {
        ADD_FAILURE() << "request frames break the rules";
        break;
      }
    }
    return messages;
  }

  std::vector<std::string> Log() {
    base::MutexLock lock(log_mu_);
    return log_;
  }

  // The log outlives the peer: a forwarded call still open when the gateway
  // stops ends, and logs its line, with its tunnel.
  base::Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
  // The gateway's calls run on the peer's thread: it goes before the peer.
  std::unique_ptr<cloud::CloudPeer> peer_;
  std::unique_ptr<ExposeServer> expose_;
  std::unique_ptr<cloud::testing::FakeRobot> robot_;
};

// One call, both ways: the client's headers (less gRPC's own, the selector
// and the hop header), messages and half-close reach the robot in order;
// the robot's headers, messages, trailers and status reach the client.
TEST_F(RobotCloudBridgeTest, TheGatewayCarriesACallBothWays) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  const std::string blob = "\x00\x01"s;
  context.AddMetadata("robot", "#1");
  context.AddMetadata(kHopKey, "127.0.0.1:9");
  context.AddMetadata("x-app", "v");
  context.AddMetadata("trace-bin", blob);
  auto call = StartClientCall(Loopback(expose_->port()), kEchoMethod, &context);
  const std::vector<std::string> requests = {Binary(3, '\0'), "",
                                             Binary(2 * wire::kMaxChunk + 1, 'r')};
  auto writer = WriteAll(call.get(), requests);

  const auto opened = Next();
  ASSERT_TRUE(opened.has_new_stream());
  const int64_t id = opened.stream_id();
  EXPECT_EQ(opened.new_stream().method_name(), kEchoMethod);
  EXPECT_EQ(grpctunnel::fromProto(&opened.new_stream().request_headers()),
            (grpctunnel::Metadata{{"trace-bin", {blob}}, {"x-app", {"v"}}}));
  tunnelpb::ClientToServer last;
  EXPECT_EQ(ReadRequests(id, &last), requests);
  EXPECT_TRUE(last.has_half_close() && last.stream_id() == id);
  writer.join();

  const std::vector<std::string> responses = {Binary(4, '\0'), Binary(wire::kMaxChunk + 9, 's')};
  ASSERT_TRUE(robot_->Write(wire::HeadersFrame(
      id, {{"x-resp", {"h"}}, {"Mixed-Case", {"m"}}, {"grpc-status", {"0"}}, {"bad key", {"b"}}})));
  for (const auto& response : responses) {
    for (const auto& frame : cloud::testing::MessageFrames(id, response, wire::kMaxChunk)) {
      ASSERT_TRUE(robot_->Write(frame));
    }
  }
  google::rpc::Status status;
  status.set_code(grpc::StatusCode::FAILED_PRECONDITION);
  status.set_message("not now");
  status.add_details()->set_type_url("type.googleapis.com/test.Why");
  const grpctunnel::Metadata trailers = {{"x-trail", {"t1", "t2"}}};
  ASSERT_TRUE(robot_->Write(wire::CloseFrame(id, &trailers, &status)));

  EXPECT_EQ(ReadAll(call.get()), responses);
  const grpc::Status ended = call->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ended.error_message(), "not now");
  EXPECT_EQ(ended.error_details(), status.SerializeAsString());
  const auto headers = grpctunnel::FromGrpc(context.GetServerInitialMetadata());
  EXPECT_EQ(cloud::MetadataValues(headers, "x-resp"), std::vector<std::string>{"h"});
  EXPECT_EQ(cloud::MetadataValues(headers, "mixed-case"), std::vector<std::string>{"m"});
  EXPECT_EQ(headers.count("bad key") + headers.count("grpc-status"), 0u);
  EXPECT_EQ(
      cloud::MetadataValues(grpctunnel::FromGrpc(context.GetServerTrailingMetadata()), "x-trail"),
      (std::vector<std::string>{"t1", "t2"}));
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  EXPECT_EQ(Log().front(),
            "call /test.Echo/Echo to robot #1 rb-1: robot closed with code 9 (not now)");
}

// The peer may run more than one I/O thread: the gateway takes calls on
// each of its queues (client connections spread over them), and a call
// whose tunnel runs on another thread than its own still goes both ways.
// Would catch: a queue of the peer that the gateway does not serve, or a
// call that waits for an event on the wrong thread.
TEST_F(RobotCloudBridgeTest, TheGatewayTakesCallsOnEveryIoThreadOfThePeer) {
  cloud::PeerOptions peer_options;
  peer_options.io_threads = 3;
  Start(peer_options, {});
  const grpctunnel::Metadata none;
  for (int connection = 0; connection < 6; ++connection) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(expose_->port()),
                                             grpc::InsecureChannelCredentials(), args);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    auto call = StartClientCall(channel, kEchoMethod, &context);
    ASSERT_TRUE(call->Write(ToByteBuffer("ping")));
    ASSERT_TRUE(call->WritesDone());
    const auto opened = Next();
    ASSERT_TRUE(opened.has_new_stream());
    const int64_t id = opened.stream_id();
    tunnelpb::ClientToServer last;
    EXPECT_EQ(ReadRequests(id, &last), std::vector<std::string>{"ping"});
    ASSERT_TRUE(robot_->Write(wire::HeadersFrame(id, {})));
    for (const auto& frame : cloud::testing::MessageFrames(id, "pong", wire::kMaxChunk)) {
      ASSERT_TRUE(robot_->Write(frame));
    }
    google::rpc::Status status;
    ASSERT_TRUE(robot_->Write(wire::CloseFrame(id, &none, &status)));
    grpc::ByteBuffer response;
    ASSERT_TRUE(call->Read(&response)) << "connection " << connection;
    EXPECT_EQ(ToString(response), "pong");
    EXPECT_TRUE(call->Finish().ok()) << "connection " << connection;
  }
}

// A robot's status code goes on to the client only when it is one of gRPC's
// (0 to 16); any other number becomes UNKNOWN with the robot's message and
// details (whose own code says UNKNOWN too), and the log line says what the
// robot sent.
TEST_F(RobotCloudBridgeTest, TheGatewayPassesOnlyGrpcCodesOnToTheClient) {
  const struct {
    int32_t robot_code;
    grpc::StatusCode client_code;
  } cases[] = {
      {-1, grpc::StatusCode::UNKNOWN},
      {17, grpc::StatusCode::UNKNOWN},
      {std::numeric_limits<int32_t>::min(), grpc::StatusCode::UNKNOWN},
      {std::numeric_limits<int32_t>::max(), grpc::StatusCode::UNKNOWN},
      {16, grpc::StatusCode::UNAUTHENTICATED},
      {5, grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot_code);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    auto call = StartClientCall(Loopback(expose_->port()), kEchoMethod, &context);
    ASSERT_TRUE(call->WritesDone());
    const auto opened = Next();
    ASSERT_TRUE(opened.has_new_stream());
    const int64_t id = opened.stream_id();
    EXPECT_TRUE(Next().has_half_close());
    google::rpc::Status status;
    status.set_code(c.robot_code);
    status.set_message("why");
    status.add_details()->set_type_url("type.googleapis.com/test.Why");
    const grpctunnel::Metadata none;
    ASSERT_TRUE(robot_->Write(wire::CloseFrame(id, &none, &status)));
    const grpc::Status ended = call->Finish();
    EXPECT_EQ(ended.error_code(), c.client_code);
    EXPECT_EQ(ended.error_message(), "why");
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(ended.error_details()));
    EXPECT_EQ(details.code(), c.client_code) << "the details agree with the code";
    EXPECT_EQ(details.message(), "why");
    ASSERT_EQ(details.details_size(), 1);
    EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/test.Why");
  }
  const std::string unknown_line =
      "call /test.Echo/Echo to robot #1 rb-1: robot closed with code 2 (why) (sent as code -1, "
      "which is not a gRPC code)";
  ASSERT_TRUE(Eventually([&] {
    const auto log = Log();
    return std::find(log.begin(), log.end(), unknown_line) != log.end();
  })) << testing::PrintToString(Log());
}

// What the robot says in its status goes into the gateway's log line as
// one line of printable ASCII: a newline cannot start a forged line.
TEST_F(RobotCloudBridgeTest, TheRobotsTextStaysOnTheGatewaysLogLine) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto call = StartClientCall(Loopback(expose_->port()), kEchoMethod, &context);
  ASSERT_TRUE(call->WritesDone());
  const auto opened = Next();
  ASSERT_TRUE(opened.has_new_stream());
  EXPECT_TRUE(Next().has_half_close());
  google::rpc::Status status;
  status.set_code(grpc::StatusCode::ABORTED);
  status.set_message("no\nrobot-cloud: forged line caf\xc3\xa9\x1b[2J");
  const grpctunnel::Metadata none;
  ASSERT_TRUE(robot_->Write(wire::CloseFrame(opened.stream_id(), &none, &status)));
  const grpc::Status ended = call->Finish();
  EXPECT_EQ(ended.error_message(), status.message()) << "the client gets the robot's own text";
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  EXPECT_EQ(Log().front(),
            "call /test.Echo/Echo to robot #1 rb-1: robot closed with code 10 "
            "(no\\x0arobot-cloud: forged line caf\\xc3\\xa9\\x1b[2J)");
}

// A client that cancels: the robot gets a cancel, never a half-close that
// would let it end the call as if all went well; the client gets CANCELLED.
TEST_F(RobotCloudBridgeTest, TheGatewayPassesAClientsCancelToTheRobot) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto call = StartClientCall(Loopback(expose_->port()), kEchoMethod, &context);
  ASSERT_TRUE(call->Write(ToByteBuffer("first")));

  const auto opened = Next();
  ASSERT_TRUE(opened.has_new_stream());
  const int64_t id = opened.stream_id();
  const auto request = Next();
  ASSERT_TRUE(request.has_request_message());
  EXPECT_EQ(request.request_message().data(), "first");

  context.TryCancel();
  const auto cancel = NextAfterCancel();
  EXPECT_TRUE(cancel.has_cancel()) << cancel.DebugString();
  EXPECT_EQ(cancel.stream_id(), id);
  google::rpc::Status cancelled;
  cancelled.set_code(grpc::StatusCode::CANCELLED);
  const grpctunnel::Metadata none;
  ASSERT_TRUE(robot_->Write(wire::CloseFrame(id, &none, &cancelled)));
  EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  EXPECT_EQ(Log().front(),
            "call /test.Echo/Echo to robot #1 rb-1: cancelled by the client; robot closed with "
            "code 1");
}

// Every call the gateway carried is let go once both its sides are over,
// and with it the robot's tunnel once the robot leaves: calls the robot
// answered, calls the client cancelled, calls the robot's departure ended.
// Would catch: the gateway's bridge and the tunnelled call keeping each
// other (and the tunnel, with what it holds) alive for ever.
TEST_F(RobotCloudBridgeTest, TheGatewayLetsGoOfEveryCallAndTheTunnelOnceTheyAreOver) {
  const std::weak_ptr<cloud::Tunnel> tunnel = peer_->Tunnels().front();
  const grpctunnel::Metadata none;
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    auto call = StartClientCall(Loopback(expose_->port()), kEchoMethod, &context);
    const bool cancel = i % 2 == 1;
    if (!cancel) {
      ASSERT_TRUE(call->WritesDone());
    }
    const auto opened = Next();
    ASSERT_TRUE(opened.has_new_stream());
    if (cancel) {
      context.TryCancel();
      ASSERT_TRUE(NextAfterCancel().has_cancel());
    } else {
      ASSERT_TRUE(Next().has_half_close());
    }
    google::rpc::Status status;
    status.set_code(cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::OK);
    ASSERT_TRUE(robot_->Write(wire::CloseFrame(opened.stream_id(), &none, &status)));
    EXPECT_EQ(call->Finish().error_code(), status.code());
  }
  // Calls still open when the robot leaves end with its tunnel.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<ClientCall>> open;
  for (int i = 0; i < 5; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + kWait);
    open.push_back(StartClientCall(Loopback(expose_->port()), kEchoMethod, contexts.back().get()));
    ASSERT_TRUE(open.back()->Write(ToByteBuffer("pending")));
    ASSERT_TRUE(Next().has_new_stream());
    ASSERT_TRUE(Next().has_request_message());
  }
  EXPECT_EQ(expose_->calls(), 5u);
  robot_.reset();
  for (auto& call : open) EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Eventually([&] { return expose_->calls() == 0; }))
      << expose_->calls() << " calls still held";
  // The peer's queue of arrivals holds it until taken (as the node does),
  // and its list of tunnels until a later arrival sweeps ended ones out:
  // nothing else may.
  while (peer_->AcceptTunnel(std::chrono::milliseconds(0)) != nullptr) {
  }
  EXPECT_TRUE(Eventually([&] { return tunnel.use_count() <= 1; }))
      << "the robot's tunnel is still held: " << tunnel.use_count() << " owners";
}

// Calls in flight are bounded per client and for the node: a call past
// either bound ends at once with RESOURCE_EXHAUSTED naming it, and the room
// comes back as calls end. Would catch: a client that opens calls without
// end, each holding the node's memory.
TEST_F(RobotCloudBridgeTest, CallsPastTheClientsOrTheNodesBoundAreRefused) {
  const struct {
    CallBudgetOptions bounds;
    const char* named;
  } cases[] = {
      {{.max_calls = 100, .max_client_calls = 2}, "--max-client-calls"},
      {{.max_calls = 2, .max_client_calls = 100}, "--max-calls"},
  };
  const grpctunnel::Metadata none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    ExposeOptions options;
    options.calls = c.bounds;
    Start({}, options);
    if (HasFatalFailure()) return;
    auto channel = Loopback(expose_->port());
    grpc::ClientContext first_context, second_context;
    auto first = StartClientCall(channel, kEchoMethod, &first_context);
    auto second = StartClientCall(channel, kEchoMethod, &second_context);
    ASSERT_TRUE(first->WritesDone());
    ASSERT_TRUE(second->WritesDone());
    // Both reach the robot (their frames may interleave).
    std::vector<int64_t> opened_ids;
    for (int i = 0; i < 4; ++i) {
      const auto frame = Next();
      ASSERT_TRUE(frame.has_new_stream() || frame.has_half_close()) << frame.DebugString();
      if (frame.has_new_stream()) opened_ids.push_back(frame.stream_id());
    }
    ASSERT_EQ(opened_ids.size(), 2u);

    grpc::ClientContext third_context;
    third_context.set_deadline(std::chrono::system_clock::now() + kWait);
    auto third = StartClientCall(channel, kEchoMethod, &third_context);
    const grpc::Status refused = third->Finish();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(refused.error_message().find(c.named), std::string::npos) << refused.error_message();

    // They end: the next call is taken.
    google::rpc::Status ok;
    ASSERT_TRUE(robot_->Write(wire::CloseFrame(opened_ids[0], &none, &ok)));
    ASSERT_TRUE(robot_->Write(wire::CloseFrame(opened_ids[1], &none, &ok)));
    EXPECT_TRUE(first->Finish().ok());
    EXPECT_TRUE(second->Finish().ok());
    ASSERT_TRUE(Eventually([&] { return expose_->calls() == 0; }));
    grpc::ClientContext fourth_context;
    auto fourth = StartClientCall(channel, kEchoMethod, &fourth_context);
    ASSERT_TRUE(fourth->WritesDone());
    EXPECT_TRUE(Next().has_new_stream()) << "the fourth call reaches the robot";
    fourth_context.TryCancel();
    fourth->Finish();
  }
  ASSERT_TRUE(Eventually([&] {
    const auto log = Log();
    return std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("refused a call of /test.Echo/Echo from ipv4:127.0.0.1: ");
    });
  })) << testing::PrintToString(Log());
}

// The gateway stops while calls are open on the robot, some cancelled by
// their clients at the same moment: every call ends, and the gateway's
// server goes only once each call's last event has run, while the peer's
// tunnels go on on its thread until the peer stops. Would catch: a call's
// last events (the cancel, the finish) running after the server they go
// through is gone, which crashes the node at shutdown.
TEST_F(RobotCloudBridgeTest, TheGatewayStopsWhileCallsAreOpen) {
  for (int round = 0; round < 5; ++round) {
    if (round > 0) Start({}, {});
    if (HasFatalFailure()) return;
    constexpr int kCalls = 8;
    auto channel = Loopback(expose_->port());
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<ClientCall>> calls;
    for (int i = 0; i < kCalls; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      contexts.back()->set_deadline(std::chrono::system_clock::now() + kWait);
      calls.push_back(StartClientCall(channel, kEchoMethod, contexts.back().get()));
      ASSERT_TRUE(calls.back()->Write(ToByteBuffer("open")));
    }
    for (int frames = 0; frames < 2 * kCalls; ++frames) {
      ASSERT_TRUE(Next().stream_id() != 0) << "the robot got every call";
    }
    for (int i = 0; i < kCalls; i += 2) contexts[i]->TryCancel();
    expose_->Shutdown();
    for (auto& call : calls) EXPECT_FALSE(call->Finish().ok());
    // The tunnel goes on after the gateway, and then stops, and with it the
    // robot's side of every call.
    EXPECT_EQ(peer_->Tunnels().size(), 1u);
    peer_->Shutdown();
    EXPECT_TRUE(Eventually([&] { return expose_->calls() == 0; })) << expose_->calls();
  }
}

// A client's message that the robot's tunnel cannot take, because more
// than the tunnel may hold already waits to be written to a robot that does
// not read, ends that call with RESOURCE_EXHAUSTED and cancels it on the
// robot. Would catch: a call left waiting for ever for a read the gateway
// never starts, or the message buffered past the bound.
TEST_F(RobotCloudBridgeTest, AMessageTheFullTunnelCannotTakeEndsItsCall) {
  cloud::PeerOptions peer_options;
  peer_options.tunnel_send_limit = 256 * 1024;
  Start(peer_options, {});
  if (HasFatalFailure()) return;
  auto channel = Loopback(expose_->port());
  // The robot reads nothing while the first call's 8 MiB wait for it.
  grpc::ClientContext big_context;
  big_context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto big = StartClientCall(channel, kEchoMethod, &big_context);
  ASSERT_TRUE(big->Write(ToByteBuffer(Binary(8 << 20, 'b'))));
  auto tunnel = peer_->Tunnels().front();
  ASSERT_TRUE(Eventually([&] { return tunnel->unsent_bytes() > 256 * 1024; }));

  grpc::ClientContext small_context;
  small_context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto small = StartClientCall(channel, kEchoMethod, &small_context);
  ASSERT_TRUE(small->Write(ToByteBuffer("small")));
  const grpc::Status refused = small->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(refused.error_message().find("waiting to be written"), std::string::npos)
      << refused.error_message();
  big_context.TryCancel();
  big->Finish();
}

// ---- What a caller can make a node dial ----

// One unary call of `method` through `channel` with `metadata`; its status,
// and the response in `response` when there is one.
grpc::Status CallOnce(const std::shared_ptr<grpc::Channel>& channel, const char* method,
                      const std::string& request,
                      const std::vector<std::pair<std::string, std::string>>& metadata,
                      std::string* response = nullptr) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  auto call = StartClientCall(channel, method, &context);
  call->Write(ToByteBuffer(request));
  call->WritesDone();
  const auto messages = ReadAll(call.get());
  if (response != nullptr && !messages.empty()) *response = messages.front();
  return call->Finish();
}

std::string StatusRequest(const std::vector<std::string>& keys) {
  robot_tunnel::GetRobotsStatusRequest request;
  for (const auto& key : keys) request.add_robot_keys(key);
  return request.SerializeAsString();
}

constexpr char kGetRobotsStatus[] = "/robot_tunnel.RobotService/GetRobotsStatus";
constexpr char kListRobots[] = "/robot_tunnel.RobotService/ListRobots";

// A caller names robots by tunnel keys that point at a server of its own
// (or at gRPC targets that are not addresses): neither a call nor a
// directory query makes the node dial anything. Only the registry's entry
// for the very key sends the call there.
TEST_F(RobotCloudRoutingTest, ACallersTunnelKeyMakesTheNodeDialNothing) {
  auto node = StartNode();
  ASSERT_NE(node, nullptr);
  RecordingNode elsewhere;
  const std::vector<std::string> keys = {
      "#1@" + elsewhere.address(), "#1@unix:/tmp/robot-cloud-test.sock",
      "#1@dns:///" + elsewhere.address(), "#1@ipv4:" + elsewhere.address()};
  auto channel = Loopback(node->expose->port());
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const grpc::Status status = CallOnce(channel, kEchoMethod, "x", {{"robot", key}});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_NE(status.error_message().find("is not in the fleet's registry"), std::string::npos)
        << status.error_message();
  }
  std::string answer;
  ASSERT_TRUE(CallOnce(channel, kGetRobotsStatus, StatusRequest(keys), {}, &answer).ok());
  robot_tunnel::GetRobotsStatusResponse status;
  ASSERT_TRUE(status.ParseFromString(answer));
  EXPECT_EQ(status.active_robot_keys_size(), 0);
  EXPECT_EQ(elsewhere.calls(), 0);
  EXPECT_TRUE(node->links->Nodes().empty());

  // The registry names that node for that key: now the call goes there.
  node->registry.where = {{keys[0], elsewhere.address()}};
  EXPECT_EQ(CallOnce(channel, kEchoMethod, "x", {{"robot", keys[0]}}).error_code(),
            RecordingNode::kStatus.error_code());
  EXPECT_EQ(elsewhere.calls(), 1);
}

// 300 keys of strangers' addresses in one GetRobotsStatus used to take every
// place in the link table, and a node that joined later was unreachable.
// Now they take none, and a real node is reached.
TEST_F(RobotCloudRoutingTest, ThreeHundredStrangersDoNotCrowdOutALaterNode) {
  auto a = StartNode();
  ASSERT_NE(a, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("#1@127.0.0.1:" + std::to_string(20000 + i));
  auto channel = Loopback(a->expose->port());
  ASSERT_TRUE(CallOnce(channel, kGetRobotsStatus, StatusRequest(keys), {}).ok());
  EXPECT_TRUE(a->links->Nodes().empty());

  auto b = StartNode();
  ASSERT_NE(b, nullptr);
  Serve(*b, "rb-b");
  ASSERT_TRUE(Eventually([&] { return b->directory->Find("rb-b") != nullptr; }));
  a->registry.where = {{"rb-b", b->address}};
  std::string echo;
  const grpc::Status status = CallOnce(channel, kEchoMethod, "to b", {{"robot", "rb-b"}}, &echo);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(echo, "to b");
  EXPECT_EQ(a->links->Nodes(), std::vector<std::string>{b->address});
}

// Even nodes the registry names (anyone who writes to Redis can add
// entries) cannot fill the link table: past its size the least recently
// used link goes, and the next node is reached.
TEST(RobotCloudForwardingTest, AFullLinkTableGivesWayToTheNextNode) {
  NodeLinkOptions options = LinksFrom("127.0.0.1:7001");
  options.max_nodes = 3;
  NodeLinks links(options);
  for (int i = 0; i < 6; ++i) {
    std::promise<grpc::Status> done;
    links.Unary("127.0.0.1:" + std::to_string(20000 + i), kEchoMethod, "", {},
                std::chrono::system_clock::now() + 1s,
                [&done](grpc::Status status, std::string) { done.set_value(status); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }
  EXPECT_EQ(links.Nodes(),
            (std::vector<std::string>{"127.0.0.1:20003", "127.0.0.1:20004", "127.0.0.1:20005"}));
  RecordingNode other;
  auto observer = std::make_shared<RecordingObserver>();
  std::string error;
  auto call = links.StartCall(other.address(), kEchoMethod, {},
                              std::chrono::system_clock::now() + kWait, observer, &error);
  ASSERT_NE(call, nullptr) << error;
  call->HalfClose();
  const auto back = observer->WaitClose();
  ASSERT_TRUE(back.end);
  EXPECT_EQ(back.end->status.error_code(), RecordingNode::kStatus.error_code());
  EXPECT_EQ(links.Nodes().size(), 3u);
}

// ---- Who may call the gateway ----

// A gateway over TLS whose callers are authenticated by client
// certificates of their own CA or bearer tokens, and authorised by a
// policy; nodes are recognised by certificates of the node CA (the PKI's).
class RobotCloudGatewayAuthTest : public RobotCloudRoutingTest {
 protected:
  void SetUp() override {
    RobotCloudRoutingTest::SetUp();
    std::string error;
    callers_ca_ = cloud::MakeCertificateAuthority("callers CA", &error);
    stranger_ca_ = cloud::MakeCertificateAuthority("stranger CA", &error);
    ASSERT_TRUE(callers_ca_ && stranger_ca_) << error;
    alice_ = cloud::MakeClientCertificate(*callers_ca_, "alice", &error);
    node_ = cloud::MakeClientCertificate(pki_->ca, "node-2", &error);
    forged_ = cloud::MakeClientCertificate(*stranger_ca_, "alice", &error);
    ASSERT_TRUE(alice_ && node_ && forged_) << error;
    auth_ = CallerAuth::Create({.node_ca_pem = pki_->ca.cert_pem,
                                .client_ca_pem = callers_ca_->cert_pem,
                                .tokens = std::string(kAliceToken) + " alice\n" + kBobToken +
                                          " bob\n" + kOpsToken + " ops\n",
                                .policy = "allow alice rb-a* /test.Echo/*\n"
                                          "allow bob rb-b /test.Echo/Echo\n"
                                          "allow ops * *\n"
                                          "directory alice\n"
                                          "directory ops\n"},
                               &error);
    ASSERT_NE(auth_, nullptr) << error;
  }

  NodeSetup Setup(std::optional<cloud::CertAndKey> node_cert) const {
    return {.auth = auth_, .tls = true, .node_ca = pki_->ca.cert_pem, .node_cert = node_cert};
  }

  // A TLS channel to `node`, with a client certificate when given.
  std::shared_ptr<grpc::Channel> Channel(const Node& node,
                                         const std::optional<cloud::CertAndKey>& cert) const {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->ca.cert_pem;
    if (cert) {
      ssl.pem_cert_chain = cert->cert_pem;
      ssl.pem_private_key = cert->key_pem;
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per channel
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(node.expose->port()),
                                     grpc::SslCredentials(ssl), args);
  }

  static constexpr char kAliceToken[] = "tok-alice-0123456789abcdef";
  static constexpr char kBobToken[] = "tok-bob-0123456789abcdef";
  static constexpr char kOpsToken[] = "tok-ops-0123456789abcdef";
  std::optional<cloud::CertAndKey> callers_ca_, stranger_ca_, alice_, node_, forged_;
  std::shared_ptr<const CallerAuth> auth_;
};

// Each caller gets what the policy gives it, by the codes the manual
// names; the log names refused callers and never holds a token.
TEST_F(RobotCloudGatewayAuthTest, CallersGetWhatThePolicyGivesThemAndNoMore) {
  auto node = StartNode(Setup(std::nullopt));
  ASSERT_NE(node, nullptr);
  Serve(*node, "rb-a1");
  Serve(*node, "rb-b");
  ASSERT_TRUE(Eventually([&] {
    return node->directory->Find("rb-a1") != nullptr && node->directory->Find("rb-b") != nullptr;
  }));
  const std::string bearer_alice = "Bearer "s + kAliceToken;
  const std::string bearer_bob = "Bearer "s + kBobToken;
  enum Cert { kNone, kAlice, kNode, kForged };
  const struct {
    const char* what;
    Cert cert;
    std::string bearer;
    std::string robot;
    const char* method;
    bool hop;
    grpc::StatusCode code;
  } cases[] = {
      {"nothing", kNone, "", "rb-a1", kEchoMethod, false, grpc::StatusCode::UNAUTHENTICATED},
      {"a wrong token", kNone, "Bearer tok-alice-0123456789abcdeX", "rb-a1", kEchoMethod, false,
       grpc::StatusCode::UNAUTHENTICATED},
      {"a token of another scheme", kNone, "Basic "s + kAliceToken, "rb-a1", kEchoMethod, false,
       grpc::StatusCode::UNAUTHENTICATED},
      {"a certificate of another CA", kForged, "", "rb-a1", kEchoMethod, false,
       grpc::StatusCode::UNAVAILABLE},
      {"alice's token, her robot", kNone, bearer_alice, "rb-a1", kEchoMethod, false,
       grpc::StatusCode::OK},
      {"alice's certificate, her robot", kAlice, "", "rb-a1", kEchoMethod, false,
       grpc::StatusCode::OK},
      {"alice, another robot", kNone, bearer_alice, "rb-b", kEchoMethod, false,
       grpc::StatusCode::PERMISSION_DENIED},
      {"alice, another robot by its number", kAlice, "", "#2", kEchoMethod, false,
       grpc::StatusCode::PERMISSION_DENIED},
      {"alice, a robot that is not there", kNone, bearer_alice, "rb-z", kEchoMethod, false,
       grpc::StatusCode::PERMISSION_DENIED},
      {"bob, a method he is not given", kNone, bearer_bob, "rb-b", "/test.Echo/Other", false,
       grpc::StatusCode::PERMISSION_DENIED},
      {"bob, his method", kNone, bearer_bob, "rb-b", kEchoMethod, false, grpc::StatusCode::OK},
      {"alice with the hop header", kNone, bearer_alice, "rb-a1", kEchoMethod, true,
       grpc::StatusCode::PERMISSION_DENIED},
      {"a node with the hop header", kNode, "", "rb-b", kEchoMethod, true, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<cloud::CertAndKey> cert = c.cert == kAlice    ? alice_
                                                  : c.cert == kNode   ? node_
                                                  : c.cert == kForged ? forged_
                                                                      : std::nullopt;
    std::vector<std::pair<std::string, std::string>> metadata = {{"robot", c.robot}};
    if (!c.bearer.empty()) metadata.emplace_back("authorization", c.bearer);
    if (c.hop) metadata.emplace_back(kHopKey, "127.0.0.1:1");
    std::string echo;
    const grpc::Status status = CallOnce(Channel(*node, cert), c.method, "ping", metadata, &echo);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(echo, "ping");
    }
  }
  // (A refusal is logged once gRPC is done with the call.)
  EXPECT_TRUE(Eventually([&] {
    return node->log.Text().find("by client alice: refused: code 7") != std::string::npos;
  })) << node->log.Text();
  const std::string log = node->log.Text();
  EXPECT_NE(log.find("refused: code 16"), std::string::npos) << log;
  for (const char* token : {kAliceToken, kBobToken, "tok-alice-0123456789abcdeX"}) {
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// The directory shows each caller only the robots it may call, to those
// the policy lets read it.
TEST_F(RobotCloudGatewayAuthTest, TheDirectoryListsOnlyRobotsTheCallerMayCall) {
  auto node = StartNode(Setup(std::nullopt));
  ASSERT_NE(node, nullptr);
  Serve(*node, "rb-a1");
  Serve(*node, "rb-b");
  ASSERT_TRUE(Eventually([&] {
    return node->directory->Find("rb-a1") != nullptr && node->directory->Find("rb-b") != nullptr;
  }));
  auto channel = Channel(*node, std::nullopt);
  auto listed = [&](const char* token) {
    std::string answer;
    const grpc::Status status =
        CallOnce(channel, kListRobots, "", {{"authorization", "Bearer "s + token}}, &answer);
    std::set<std::string> keys;
    robot_tunnel::ListRobotsResponse list;
    if (!status.ok() || !list.ParseFromString(answer)) return std::optional<decltype(keys)>();
    for (const auto& [key, robot] : list.robots()) keys.insert(key);
    return std::optional(keys);
  };
  EXPECT_EQ(listed(kAliceToken), (std::set<std::string>{"rb-a1"}));
  EXPECT_EQ(listed(kOpsToken), (std::set<std::string>{"rb-a1", "rb-b"}));
  EXPECT_EQ(listed(kBobToken), std::nullopt);
  EXPECT_EQ(
      CallOnce(channel, kListRobots, "", {{"authorization", "Bearer "s + kBobToken}}).error_code(),
      grpc::StatusCode::PERMISSION_DENIED);

  std::string answer;
  ASSERT_TRUE(CallOnce(channel, kGetRobotsStatus, StatusRequest({"rb-b", "rb-a1"}),
                       {{"authorization", "Bearer "s + kAliceToken}}, &answer)
                  .ok());
  robot_tunnel::GetRobotsStatusResponse status;
  ASSERT_TRUE(status.ParseFromString(answer));
  EXPECT_EQ(std::vector<std::string>(status.active_robot_keys().begin(),
                                     status.active_robot_keys().end()),
            std::vector<std::string>{"rb-a1"});
}

// Two nodes over mutual TLS: a client's call reaches the robot on the
// other node, which takes it from a node's certificate (not the client's
// token, which it never sees). A node without a node certificate is
// refused by the other, and a registry entry that names a server outside
// the node CA gets no call at all.
TEST_F(RobotCloudGatewayAuthTest, NodesForwardToEachOtherOnlyUnderTheNodeCa) {
  auto a = StartNode(Setup(node_));
  auto b = StartNode(Setup(node_));
  auto anonymous = StartNode(Setup(std::nullopt));
  std::string error;
  auto other_pki = cloud::MakeLocalhostPki(&error);
  ASSERT_TRUE(other_pki) << error;
  auto foreign = std::make_unique<Node>(*other_pki, Setup(std::nullopt));
  ASSERT_TRUE(a && b && anonymous && foreign->expose);
  Serve(*b, "rb-b");
  ASSERT_TRUE(Eventually([&] { return b->directory->Find("rb-b") != nullptr; }));
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"robot", "rb-b"}, {"authorization", "Bearer "s + kOpsToken}};

  a->registry.where = {{"rb-b", b->address}};
  std::string echo;
  grpc::Status status = CallOnce(Channel(*a, std::nullopt), kEchoMethod, "via a", ops, &echo);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(echo, "via a");
  // (b logs the call once its robot's close is in, which may follow the
  // client's answer.)
  EXPECT_TRUE(Eventually([&] {
    return b->log.Text().find("by node node-2: robot closed with code 0") != std::string::npos;
  })) << b->log.Text();

  anonymous->registry.where = {{"rb-b", b->address}};
  status = CallOnce(Channel(*anonymous, std::nullopt), kEchoMethod, "x", ops);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();

  a->registry.where = {{"rb-b", foreign->address}};
  status = CallOnce(Channel(*a, std::nullopt), kEchoMethod, "x", ops);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(foreign->log.Text(), "");
}

// Off loopback the gateway does not start with callers unauthenticated;
// client certificates need TLS.
TEST_F(RobotCloudGatewayAuthTest, AnOpenGatewayStaysOnLoopbackUnlessAllowed) {
  std::string error;
  auto peer = cloud::CloudPeer::Start(
      {.server_cert_pem = pki_->server.cert_pem, .server_key_pem = pki_->server.key_pem}, &error);
  ASSERT_NE(peer, nullptr) << error;
  ExposeOptions options;
  options.listen_address = "0.0.0.0:0";
  options.cert_pem = pki_->server.cert_pem;
  options.key_pem = pki_->server.key_pem;
  EXPECT_EQ(ExposeServer::Start(*peer, options, &error), nullptr);
  EXPECT_NE(error.find("callers are authenticated on 0.0.0.0:0"), std::string::npos) << error;
  // (Started on loopback only: a test binds no other address.)
  options.listen_address = "127.0.0.1:0";
  options.auth = auth_;
  options.cert_pem.clear();
  options.key_pem.clear();
  EXPECT_EQ(ExposeServer::Start(*peer, options, &error), nullptr);
  EXPECT_NE(error.find("client certificates need TLS"), std::string::npos) << error;
}

}  // namespace
}  // namespace robotagent::robotcloud
