// robot-cloud's command line: defaults, the values each flag takes, and the
// rules between flags, with the exact line a bad command line gets.
#include "robot-cloud/flags.h"

#include <gtest/gtest.h>

namespace robotagent::robotcloud {
namespace {

std::optional<Flags> Parse(const std::vector<std::string>& args, std::string* error) {
  return ParseFlags(args, error);
}

TEST(RobotCloudFlagsTest, DefaultsAndValues) {
  std::string error;
  auto flags = Parse({"--cert", "c.pem", "--key", "k.pem"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_EQ(flags->listen, "127.0.0.1:8443");
  EXPECT_EQ(flags->timeout_seconds, 10);
  EXPECT_EQ(flags->wait_seconds, 30);
  EXPECT_EQ(flags->registry_ttl_seconds, 15);
  EXPECT_EQ(flags->max_robots, 0) << "derived from the descriptor limit";
  EXPECT_TRUE(flags->expose.empty());
  EXPECT_FALSE(flags->once);
  EXPECT_FALSE(flags->service);
  EXPECT_FALSE(flags->help);

  flags =
      Parse({"--listen",       "0.0.0.0:9", "--cert",         "c",   "--key",     "k",
             "--timeout",      "0",         "--wait",         "7",   "--expose",  "5005",
             "--expose-cert",  "ec",        "--expose-key",   "ek",  "--redis",   "redis.lan:6390",
             "--registry-ttl", "3",         "--node-address", "n:1", "--node-ca", "ca",
             "--max-robots",   "250"},
            &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_EQ(flags->listen, "0.0.0.0:9");
  EXPECT_EQ(flags->timeout_seconds, 0);
  EXPECT_EQ(flags->wait_seconds, 7);
  EXPECT_EQ(flags->expose, "127.0.0.1:5005");  // a bare port is on loopback
  EXPECT_EQ(flags->expose_cert_file, "ec");
  EXPECT_EQ(flags->expose_key_file, "ek");
  EXPECT_EQ(flags->redis, "redis.lan:6390");
  EXPECT_EQ(flags->redis_host, "redis.lan");
  EXPECT_EQ(flags->redis_port, 6390);
  EXPECT_EQ(flags->registry_ttl_seconds, 3);
  EXPECT_EQ(flags->node_address, "n:1");
  EXPECT_EQ(flags->node_ca_file, "ca");
  EXPECT_EQ(flags->max_robots, 250);
}

// --once takes every word after it as the command, flags included; help
// is only asked for first; --generate-certs needs no certificate.
TEST(RobotCloudFlagsTest, OnceHelpAndGenerateCerts) {
  std::string error;
  auto flags = Parse({"--cert", "c", "--key", "k", "--once", "ping", "--wait", "x"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_TRUE(flags->once);
  EXPECT_EQ(flags->once_words, (std::vector<std::string>{"ping", "--wait", "x"}));
  EXPECT_EQ(flags->wait_seconds, 30);

  for (const char* help : {"--help", "-h"}) {
    flags = Parse({help, "--no-such-flag"}, &error);
    ASSERT_TRUE(flags) << help;
    EXPECT_TRUE(flags->help);
  }
  EXPECT_FALSE(Parse({"--cert", "c", "--key", "k", "--help"}, &error));
  EXPECT_EQ(error, "unknown argument --help");

  flags = Parse({"--generate-certs", "pki"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_EQ(flags->generate_dir, "pki");

  // As the unit runs it: a flag that takes no value.
  flags = Parse({"--service", "--cert", "server.pem", "--key", "server.key"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_TRUE(flags->service);
  EXPECT_EQ(flags->cert_file, "server.pem");
}

TEST(RobotCloudFlagsTest, BadCommandLinesSayWhatIsWrong) {
  const std::vector<std::string> tls = {"--cert", "c", "--key", "k"};
  const struct {
    std::vector<std::string> args;
    std::string error;
    // With a certificate and key first, so that only the case's own fault shows.
    bool with_tls = true;
  } cases[] = {
      {{"--cert", "c"}, "--cert and --key are needed (or --generate-certs DIR)", false},
      {{"--cert", "c", "--key"}, "--key needs a value", false},
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--timeout", "1.5"}, "--timeout takes whole seconds, not 1.5"},
      {{"--wait", "-1"}, "--wait takes whole seconds, not -1"},
      {{"--registry-ttl", "0"}, "--registry-ttl takes whole seconds from 1, not 0"},
      {{"--max-robots", "0"}, "--max-robots takes a whole number from 1, not 0"},
      {{"--max-robots", "many"}, "--max-robots takes a whole number from 1, not many"},
      {{"--once"}, "--once needs a command"},
      {{"--service", "--once", "robots"},
       "--service serves until stopped; it does not go with --once"},
      {{"--expose", "1", "--expose-cert", "c"},
       "--expose-cert and --expose-key go together, with --expose"},
      {{"--expose-cert", "c", "--expose-key", "k"},
       "--expose-cert and --expose-key go together, with --expose"},
      {{"--redis", "127.0.0.1:6379"}, "--redis, --node-address and --node-ca need --expose"},
      {{"--node-ca", "ca"}, "--redis, --node-address and --node-ca need --expose"},
      {{"--expose", "1", "--redis", "6379"}, "--redis takes HOST:PORT, not 6379"},
      {{"--expose", "1", "--redis", "h:0"}, "--redis takes HOST:PORT, not h:0"},
      {{"--expose", "1", "--redis", "h:65536"}, "--redis takes HOST:PORT, not h:65536"},
      {{"--expose", "1", "--once", "robots"},
       "--expose serves until stopped; it does not go with --once"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.with_tls) args.insert(args.begin(), tls.begin(), tls.end());
    std::string error;
    EXPECT_FALSE(Parse(args, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace robotagent::robotcloud
