// The fleet registry against a real redis-server (Debian's), started by the
// test on a free loopback port with no persistence. Skipped when
// redis-server is not installed.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "base/sync.h"
#include "robot-cloud/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/redis_server.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr auto kWait = 20s;

bool Eventually(const std::function<bool()>& done) { return testsupport::Eventually(done, kWait); }

// The claims one test node holds; changed by the test.
class Claims {
 public:
  void Set(std::vector<KeyClaim> claims) {
    base::MutexLock lock(mu_);
    claims_ = std::move(claims);
  }
  std::vector<KeyClaim> Get() {
    base::MutexLock lock(mu_);
    return claims_;
  }

 private:
  base::Mutex mu_;
  std::vector<KeyClaim> claims_ GUARDED_BY(mu_);
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
    port_ = testsupport::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    StartRedis();
  }

  void StartRedis() {
    std::string error;
    redis_ = testsupport::RedisServer::Start(port_, kWait, &error);
    ASSERT_NE(redis_, nullptr) << error;
  }

  std::unique_ptr<Registry> Node(const std::string& address, Claims* claims,
                                 RegistryOptions options = {}) {
    options.redis_port = port_;
    options.node = address;
    options.ttl = 900ms;  // refreshed every 300 ms
    options.reconnect_interval = 100ms;
    return Registry::Start(options, [claims] { return claims->Get(); });
  }

  // One command sent to Redis directly, as anyone who reaches it could;
  // its reply as text ("" for none).
  std::string Command(const std::vector<std::string>& args) {
    redisContext* redis = redisConnect("127.0.0.1", port_);
    if (redis == nullptr || redis->err != 0) {
      if (redis != nullptr) redisFree(redis);
      return "";
    }
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.c_str());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis, static_cast<int>(args.size()), argv.data(), lengths.data()));
    std::string text = reply != nullptr && reply->str != nullptr ? reply->str : "";
    if (reply != nullptr) freeReplyObject(reply);
    redisFree(redis);
    return text;
  }

  // A lookup made synchronous for the test; a result with ok false and
  // "timeout" when none came within kWait.
  static RegistryResult LookupNow(Registry& registry, std::vector<std::string> keys) {
    auto promise = std::make_shared<std::promise<RegistryResult>>();
    auto future = promise->get_future();
    registry.Lookup(std::move(keys),
                    [promise](RegistryResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kWait) != std::future_status::ready)
      return {.ok = false, .error = "timeout", .entries = {}};
    return future.get();
  }
  static RegistryResult ListNow(Registry& registry) {
    auto promise = std::make_shared<std::promise<RegistryResult>>();
    auto future = promise->get_future();
    registry.List([promise](RegistryResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kWait) != std::future_status::ready)
      return {.ok = false, .error = "timeout", .entries = {}};
    return future.get();
  }
  static std::string NodeOf(Registry& registry, const std::string& key) {
    auto result = LookupNow(registry, {key});
    if (!result.ok) return "error: " + result.error;
    auto it = result.entries.find(key);
    return it == result.entries.end() ? "" : it->second.node;
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> redis_;
};

TEST(RegistryEntryTest, EntriesReadBackAsWritten) {
  const RegistryEntry entry{.since_ms = 1700000000123, .tunnel_id = 42, .node = "127.0.0.1:7001"};
  EXPECT_EQ(FormatEntry(entry), "1700000000123 42 127.0.0.1:7001");
  EXPECT_EQ(ParseEntry(FormatEntry(entry)), entry);
  EXPECT_EQ(ParseEntry("0 0 [::1]:5"),
            (RegistryEntry{.since_ms = 0, .tunnel_id = 0, .node = "[::1]:5"}));
  const std::string long_node = "1 2 " + std::string(kMaxNodeBytes + 1, 'n');
  for (const std::string& bad :
       std::vector<std::string>{"", "1 2", "x 2 n", "1 y n", "1 2 ", "12", "-1 2 n", "1 -2 n",
                                "99999999999999999999 2 n", "1 99999999999999999999 n", "1 2 a b",
                                "1 2 n\n", "1 2 \x01", "1 2 n\xff", "1  2 n", long_node}) {
    EXPECT_FALSE(ParseEntry(bad)) << bad;
  }
  EXPECT_TRUE(ParseEntry(long_node.substr(0, long_node.size() - 1)));

  // A verified robot's entry carries the mark after the node.
  const RegistryEntry verified{.since_ms = 5, .tunnel_id = 6, .node = "[::1]:5", .verified = true};
  EXPECT_EQ(FormatEntry(verified), "5 6 [::1]:5 verified");
  EXPECT_EQ(ParseEntry(FormatEntry(verified)), verified);
  for (const std::string& bad : std::vector<std::string>{
           "1 2 n verified verified", "1 2 n verified x", "1 2 n  verified", "1 2 n Verified"}) {
    EXPECT_FALSE(ParseEntry(bad)) << bad;
  }
}

// Two nodes claim one name: the newer tunnel's node holds it, and the other
// node's refreshes do not take it back; once released, the other takes it at
// its next refresh. Keys only one node claims are its own throughout.
TEST_F(RegistryTest, TheNewerTunnelWinsANameAndAReleaseHandsItOver) {
  Claims a_claims, b_claims;
  a_claims.Set({{.key = "rb-1", .since_ms = 100, .tunnel_id = 1},
                {.key = "only-a", .since_ms = 50, .tunnel_id = 2}});
  b_claims.Set({{.key = "rb-1", .since_ms = 200, .tunnel_id = 7}});
  auto a = Node("127.0.0.1:7001", &a_claims);
  auto b = Node("127.0.0.1:7002", &b_claims);
  ASSERT_TRUE(Eventually([&] { return NodeOf(*a, "rb-1") == "127.0.0.1:7002"; }))
      << NodeOf(*a, "rb-1");
  ASSERT_TRUE(Eventually([&] { return b->HeldHere("rb-1") && a->HeldHere("only-a"); }));
  // Several of a's refreshes later, b still holds the name.
  const auto writes = a->stats().claims_written;
  ASSERT_TRUE(Eventually([&] { return a->stats().claims_written >= writes + 6; }));
  EXPECT_EQ(NodeOf(*b, "rb-1"), "127.0.0.1:7002");
  EXPECT_FALSE(a->HeldHere("rb-1"));
  EXPECT_EQ(NodeOf(*b, "only-a"), "127.0.0.1:7001");

  auto listed = ListNow(*a);
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.entries.size(), 2u);
  EXPECT_EQ(listed.entries["rb-1"],
            (RegistryEntry{.since_ms = 200, .tunnel_id = 7, .node = "127.0.0.1:7002"}));

  b_claims.Set({});
  b->SyncSoon();
  ASSERT_TRUE(Eventually([&] { return NodeOf(*b, "rb-1") == "127.0.0.1:7001"; }));
  EXPECT_TRUE(Eventually([&] { return a->HeldHere("rb-1"); }));

  // A node that stops takes its entries with it.
  a->Stop();
  EXPECT_EQ(NodeOf(*b, "rb-1"), "");
  EXPECT_EQ(NodeOf(*b, "only-a"), "");
  EXPECT_FALSE(LookupNow(*a, {"rb-1"}).ok);
}

// Redis restarts empty: requests fail at once while it is away (no caller
// waits on it), and each node writes its claims again once it is back.
TEST_F(RegistryTest, ARestartedRedisIsRefilledFromTheNodes) {
  Claims claims;
  claims.Set({{.key = "rb-1", .since_ms = 100, .tunnel_id = 1},
              {.key = "rb-2", .since_ms = 100, .tunnel_id = 2}});
  auto node = Node("127.0.0.1:7001", &claims);
  ASSERT_TRUE(Eventually([&] { return NodeOf(*node, "rb-2") == "127.0.0.1:7001"; }));
  const auto connects = node->stats().connects;

  redis_->Kill();
  redis_->Wait(kWait);
  ASSERT_TRUE(Eventually([&] { return !node->connected(); }));
  const auto asked = std::chrono::steady_clock::now();
  auto refused = LookupNow(*node, {"rb-1"});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kWait);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("not reachable"), std::string::npos) << refused.error;

  StartRedis();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    auto listed = ListNow(*node);
    return listed.ok && listed.entries.size() == 2;
  }));
  std::cout << "registry rebuilt "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restarted)
                   .count()
            << " ms after Redis was ready again\n";
  EXPECT_GT(node->stats().connects, connects);
  EXPECT_TRUE(node->HeldHere("rb-1"));
}

// A key held for a robot that proved its identity (verified) is not taken
// by an unverified claim, however new its tunnel, over several refreshes;
// a verified claim takes it, and takes an unverified entry however old its
// own tunnel. A fault lets a robot without a certificate, on a node that
// takes such robots, pull an authenticated robot's calls to its node.
TEST_F(RegistryTest, OnlyAVerifiedClaimTakesAVerifiedRobotsKey) {
  Claims a_claims, b_claims;
  a_claims.Set({{.key = "rb-1", .since_ms = 100, .tunnel_id = 1, .verified = true},
                {.key = "rb-2", .since_ms = 300, .tunnel_id = 2, .verified = false}});
  auto a = Node("127.0.0.1:7001", &a_claims);
  ASSERT_TRUE(Eventually([&] { return a->HeldHere("rb-1") && a->HeldHere("rb-2"); }));
  b_claims.Set({{.key = "rb-1", .since_ms = 200, .tunnel_id = 7, .verified = false},
                {.key = "rb-2", .since_ms = 50, .tunnel_id = 8, .verified = true}});
  auto b = Node("127.0.0.1:7002", &b_claims);
  ASSERT_TRUE(Eventually([&] { return b->HeldHere("rb-2"); }))
      << "a verified claim takes an unverified entry, however old its tunnel";
  const auto writes = b->stats().claims_written;
  ASSERT_TRUE(Eventually([&] { return b->stats().claims_written >= writes + 6; }));
  EXPECT_FALSE(b->HeldHere("rb-1"));
  EXPECT_EQ(NodeOf(*b, "rb-1"), "127.0.0.1:7001");
  EXPECT_FALSE(a->HeldHere("rb-2"));

  b_claims.Set({{.key = "rb-1", .since_ms = 200, .tunnel_id = 9, .verified = true}});
  b->SyncSoon();
  ASSERT_TRUE(Eventually([&] { return NodeOf(*a, "rb-1") == "127.0.0.1:7002"; }))
      << "the same identity's newer tunnel";
  EXPECT_TRUE(LookupNow(*a, {"rb-1"}).entries["rb-1"].verified);
}

// Anyone who can write to Redis sets an entry with a start time far in the
// future, which would beat every real tunnel's claim for ever: lookups
// leave it out at once, and the next claim overwrites it.
TEST_F(RegistryTest, AnEntryFromTheFutureNeitherRoutesNorHoldsItsKey) {
  ASSERT_EQ(Command({"SET", "robot-cloud:robot:rb-17", "99999999999999 1 127.0.0.1:9"}), "OK");
  Claims none;
  auto reader = Node("127.0.0.1:7002", &none);
  ASSERT_TRUE(Eventually([&] { return reader->connected(); }));
  EXPECT_EQ(NodeOf(*reader, "rb-17"), "");

  Claims claims;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  claims.Set({{.key = "rb-17", .since_ms = now_ms, .tunnel_id = 3}});
  auto node = Node("127.0.0.1:7001", &claims);
  EXPECT_TRUE(Eventually([&] { return node->HeldHere("rb-17"); }));
  EXPECT_EQ(NodeOf(*reader, "rb-17"), "127.0.0.1:7001");
}

// Logs a test node's lines.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      base::MutexLock lock(mu_);
      text_ += line + "\n";
    };
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A Redis that requires AUTH (a password, and an ACL user): a node with the
// right password or user writes its claims; one without a password, or
// with a wrong one, never connects and says why, without the password.
TEST_F(RegistryTest, ARedisThatRequiresAuthTakesOnlyNodesWithItsPassword) {
  redis_.reset();
  std::string error;
  redis_ = testsupport::RedisServer::Start(port_, kWait, &error,
                                           {"--requirepass", "pass-of-default", "--user", "node-7",
                                            "on", ">pass-of-node-7", "~*", "+@all"});
  ASSERT_NE(redis_, nullptr) << error;
  const struct {
    const char* what;
    std::string user;
    std::string password;
    std::string log;  // "" when it connects
  } cases[] = {
      {"the password", "", "pass-of-default", ""},
      {"an ACL user", "node-7", "pass-of-node-7", ""},
      {"no password", "", "", "NOAUTH"},
      {"a wrong password", "", "not-the-password", "refused AUTH: WRONGPASS"},
      {"a user's password as the default's", "", "pass-of-node-7", "refused AUTH: WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    Claims claims;
    claims.Set({{.key = "rb-auth", .since_ms = 100, .tunnel_id = 1}});
    RegistryOptions options;
    options.user = c.user;
    options.password = c.password;
    options.log = lines.Sink();
    auto node = Node("127.0.0.1:7001", &claims, options);
    if (c.log.empty()) {
      EXPECT_TRUE(Eventually([&] { return node->HeldHere("rb-auth"); })) << lines.Text();
    } else {
      ASSERT_TRUE(Eventually([&] { return lines.Text().find(c.log) != std::string::npos; }))
          << lines.Text();
      EXPECT_FALSE(node->connected());
      EXPECT_FALSE(LookupNow(*node, {"rb-auth"}).ok);
      if (c.password.empty()) {
        EXPECT_NE(lines.Text().find("--redis-password-file"), std::string::npos);
      } else {
        EXPECT_EQ(lines.Text().find(c.password), std::string::npos) << lines.Text();
      }
    }
    node->Stop();
  }
}

}  // namespace
}  // namespace robotagent::robotcloud
