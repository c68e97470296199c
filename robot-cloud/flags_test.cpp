// robot-cloud's command line: defaults, the values each flag takes, and the
// rules between flags, with the exact line a bad command line gets.
#include "robot-cloud/flags.h"

#include <gtest/gtest.h>

namespace robotagent::robotcloud {
namespace {

std::optional<Flags> Parse(const std::vector<std::string>& args, std::string* error) {
  return ParseFlags(args, error);
}

// Four accepted command lines are parsed in turn, each result replacing the last. ASSERT_TRUE ends
// the test before an empty optional could be dereferenced, and streams the parser's own message as
// the reason.
TEST(RobotCloudFlagsTest, DefaultsAndValues) {
  std::string error;
  auto flags = Parse({"--cert", "c.pem", "--key", "k.pem"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_EQ(flags->listen, "127.0.0.1:8443");
  EXPECT_EQ(flags->timeout_seconds, 10);
  EXPECT_EQ(flags->wait_seconds, 30);
  EXPECT_EQ(flags->registry_ttl_seconds, 15);
  // Zero can be had only by leaving the flag out: the bad command lines below expect --max-robots
  // 0 to be refused.
  EXPECT_EQ(flags->max_robots, 0) << "derived from the descriptor limit";
  EXPECT_EQ(flags->max_calls, 4096);
  EXPECT_EQ(flags->max_client_calls, 256);
  EXPECT_FALSE(flags->access_log);
  EXPECT_TRUE(flags->expose.empty());
  EXPECT_FALSE(flags->once);
  EXPECT_FALSE(flags->service);
  EXPECT_FALSE(flags->help);

  // Neither a robot CA nor the switch is given, and the line still parses, because the default
  // --listen address is on loopback.
  EXPECT_TRUE(flags->robot_ca_file.empty());
  EXPECT_FALSE(flags->allow_unauthenticated_robots);

  flags = Parse({"--robot-ca",
                 "robots.pem",
                 "--listen",
                 "0.0.0.0:9",
                 "--cert",
                 "c",
                 "--key",
                 "k",
                 "--timeout",
                 "0",
                 "--wait",
                 "7",
                 "--expose",
                 "5005",
                 "--expose-cert",
                 "ec",
                 "--expose-key",
                 "ek",
                 "--redis",
                 "redis.lan:6390",
                 "--registry-ttl",
                 "3",
                 "--node-address",
                 "n:1",
                 "--node-ca",
                 "ca",
                 "--max-robots",
                 "250",
                 "--max-calls",
                 "9",
                 "--max-client-calls",
                 "2",
                 "--access-log",
                 "--node-cert",
                 "nc",
                 "--node-key",
                 "nk",
                 "--expose-client-ca",
                 "cca",
                 "--expose-tokens",
                 "tok",
                 "--expose-policy",
                 "pol",
                 "--redis-password-file",
                 "pw",
                 "--redis-user",
                 "u"},
                &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_EQ(flags->listen, "0.0.0.0:9");
  // Zero is a legal timeout, whereas --registry-ttl starts at 1.
  EXPECT_EQ(flags->timeout_seconds, 0);
  EXPECT_EQ(flags->wait_seconds, 7);
  EXPECT_EQ(flags->expose, "127.0.0.1:5005");  // a bare port is on loopback
  EXPECT_EQ(flags->expose_cert_file, "ec");
  EXPECT_EQ(flags->expose_key_file, "ek");
  // The text is kept as given and also split at the port: redis.lan:6390 yields the host redis.lan
  // and the number 6390.
  EXPECT_EQ(flags->redis, "redis.lan:6390");
  EXPECT_EQ(flags->redis_host, "redis.lan");
  EXPECT_EQ(flags->redis_port, 6390);
  EXPECT_EQ(flags->registry_ttl_seconds, 3);
  EXPECT_EQ(flags->node_address, "n:1");
  EXPECT_EQ(flags->node_ca_file, "ca");
  EXPECT_EQ(flags->max_robots, 250);
  EXPECT_EQ(flags->max_calls, 9);
  EXPECT_EQ(flags->max_client_calls, 2);
  EXPECT_TRUE(flags->access_log);
  EXPECT_EQ(flags->robot_ca_file, "robots.pem");
  EXPECT_EQ(flags->node_cert_file, "nc");
  EXPECT_EQ(flags->node_key_file, "nk");
  EXPECT_EQ(flags->expose_client_ca_file, "cca");
  EXPECT_EQ(flags->expose_tokens_file, "tok");
  EXPECT_EQ(flags->expose_policy_file, "pol");
  EXPECT_FALSE(flags->expose_unauthenticated);
  EXPECT_EQ(flags->redis_password_file, "pw");
  EXPECT_EQ(flags->redis_user, "u");

  // [::] is the IPv6 wildcard address and so not loopback. Without a robot CA, it is the switch
  // that makes this line acceptable. The brackets keep the address's own colons apart from the one
  // before the port.
  flags = Parse(
      {"--cert", "c", "--key", "k", "--allow-unauthenticated-robots", "--listen", "[::]:8443"},
      &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_TRUE(flags->allow_unauthenticated_robots);

  // The gateway listens off loopback here with neither a client CA nor tokens, so it needs
  // --expose-unauthenticated. Having a server certificate does not replace that flag, since it
  // says nothing about who is calling.
  flags = Parse({"--cert", "c", "--key", "k", "--expose", "0.0.0.0:1", "--expose-cert", "ec",
                 "--expose-key", "ek", "--expose-unauthenticated"},
                &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_TRUE(flags->expose_unauthenticated);
}

// --once takes every word after it as the command, flags included; help
// is only asked for first; --generate-certs needs no certificate.
TEST(RobotCloudFlagsTest, OnceHelpAndGenerateCerts) {
  std::string error;
  // If the words after --once were still read as flags, --wait x would fail as a bad number.
  // Success, together with wait_seconds still at its default of 30, shows that they were left
  // alone.
  auto flags = Parse({"--cert", "c", "--key", "k", "--once", "ping", "--wait", "x"}, &error);
  ASSERT_TRUE(flags) << error;
  EXPECT_TRUE(flags->once);
  EXPECT_EQ(flags->once_words, (std::vector<std::string>{"ping", "--wait", "x"}));
  EXPECT_EQ(flags->wait_seconds, 30);

  // The unknown flag that follows would normally be an error, and no certificate is given either.
  // Both pass because help as the first argument settles the parse.
  for (const char* help : {"--help", "-h"}) {
    flags = Parse({help, "--no-such-flag"}, &error);
    ASSERT_TRUE(flags) << help;
    EXPECT_TRUE(flags->help);
  }
  // Here --help comes fifth, after two complete flag and value pairs, so it gets the same message
  // as a flag that does not exist.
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

// Each case compares the whole message, so rewording an error in the parser means changing it here
// too. Several cases sit just outside a limit: the ports 0 and 65536 lie on either side of the
// valid range 1 to 65535, and 0 is one below the least --registry-ttl and --max-robots.
TEST(RobotCloudFlagsTest, BadCommandLinesSayWhatIsWrong) {
  const std::vector<std::string> tls = {"--cert", "c", "--key", "k"};
  const struct {
    std::vector<std::string> args;
    // The complete expected text, which also labels the case when the parse wrongly succeeds.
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
      {{"--robot-ca", "ca", "--allow-unauthenticated-robots"},
       "--robot-ca and --allow-unauthenticated-robots contradict each other"},
      {{"--listen", "10.0.0.1:8443"},
       "--listen 10.0.0.1:8443 is not on loopback: give --robot-ca FILE, so that robots prove who "
       "they are with a client certificate from that CA, or --allow-unauthenticated-robots, to "
       "let any client that reaches the port connect as any robot"},
      {{"--expose-tokens", "t"},
       "--expose-client-ca, --expose-tokens, --expose-policy and --expose-unauthenticated need "
       "--expose"},
      {{"--expose", "1", "--expose-client-ca", "ca"},
       "--expose-client-ca needs TLS: --expose-cert and --expose-key"},
      {{"--expose", "1", "--expose-policy", "p"},
       "--expose-policy needs callers who say who they are: --expose-client-ca or --expose-tokens"},
      {{"--expose", "1", "--expose-tokens", "t", "--expose-unauthenticated"},
       "--expose-unauthenticated does not go with --expose-client-ca or --expose-tokens"},
      {{"--expose", "1", "--redis", "h:1", "--node-cert", "c"},
       "--node-cert and --node-key go together"},
      {{"--expose", "1", "--node-cert", "c", "--node-key", "k"},
       "--node-cert and --node-key need --redis"},
      {{"--expose", "1", "--expose-cert", "c", "--expose-key", "k", "--redis", "h:1", "--node-ca",
        "ca"},
       "a node that serves TLS calls other nodes over mutual TLS: --node-ca, --node-cert and "
       "--node-key are needed with --redis"},
      {{"--expose", "1", "--expose-tokens", "t", "--redis", "h:1"},
       "a node whose callers are authenticated takes other nodes' calls by their certificates: "
       "--redis with --expose-tokens needs --expose-cert and the node flags"},
      {{"--expose", "1", "--redis-password-file", "pw"},
       "--redis-password-file and --redis-user need --redis"},
  };
  for (const auto& c : cases) {
    // A copy, because the cases are const and the certificate flags may have to be added.
    std::vector<std::string> args = c.args;
    // The pair goes in front, since some cases depend on what comes last. With {"--once"}, flags
    // added at the end would be taken as the command's words, and the missing command would no
    // longer be noticed.
    if (c.with_tls) args.insert(args.begin(), tls.begin(), tls.end());
    // Declared inside the loop, so a message left by one case cannot satisfy the next.
    std::string error;
    // EXPECT rather than ASSERT lets the remaining cases run after a failure.
    EXPECT_FALSE(Parse(args, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace robotagent::robotcloud
