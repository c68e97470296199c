// The operator's tunnel settings read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "connection_cycle.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tests/support/temp_dir.h"

namespace robotagent {
namespace {

TEST(TunnelSettingsTest, ReadsWholeNumbersAndKeepsDefaultsForTheRest) {
  // One row: the environment, the settings expected from it, and the number of problem lines. The
  // first row, with nothing set, pins the defaults.
  struct Case {
    std::map<std::string, std::string> env;
    long keepalive_s;
    long timeout_s;
    size_t max_calls;
    size_t max_request_bytes;
    size_t problems;
  };
  // In the last row each variable fails for a different reason or limit: 0 is below the minimum of
  // 1, "ten" has no digits, -1 parses but is out of range, and "12x" has text after the number.
  // That makes four problems with all four defaults kept.
  const Case cases[] = {
      {{}, 360, 20, 4096, size_t{256} << 20, 0},
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", "10"},
        {"ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", "5"},
        {"ROBOT_AGENT_MAX_CALLS", "100"},
        {"ROBOT_AGENT_MAX_REQUEST_MIB", "64"}},
       10,
       5,
       100,
       size_t{64} << 20,
       0},
      // Empty means unset; anything else that is not a whole number in
      // range keeps the default and is reported.
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", ""}}, 360, 20, 4096, size_t{256} << 20, 0},
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", "0"},
        {"ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", "ten"},
        {"ROBOT_AGENT_MAX_CALLS", "-1"},
        {"ROBOT_AGENT_MAX_REQUEST_MIB", "12x"}},
       360,
       20,
       4096,
       size_t{256} << 20,
       4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    TunnelSettings settings = TunnelSettingsFromEnvironment(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          // Null for a missing name, as getenv does. The pointer refers to a string inside the
          // row's map, which outlives the call.
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        &problems);
    EXPECT_EQ(settings.keepalive.time, std::chrono::seconds(c.keepalive_s));
    EXPECT_EQ(settings.keepalive.timeout, std::chrono::seconds(c.timeout_s));
    EXPECT_EQ(settings.limits.max_live_calls, c.max_calls);
    EXPECT_EQ(settings.limits.max_request_bytes, c.max_request_bytes);
    ASSERT_EQ(problems.size(), c.problems);
  }
  // The table only counts problems, so this part checks the wording once: the line must hold the
  // variable, the rejected text and the accepted range.
  std::vector<std::string> problems;
  TunnelSettingsFromEnvironment(
      [](const char* name) -> const char* {
        // The name is wrapped in a string because comparing two char pointers with == would
        // compare addresses.
        return std::string(name) == "ROBOT_AGENT_MAX_CALLS" ? "lots" : nullptr;
      },
      &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "Ignoring ROBOT_AGENT_MAX_CALLS=lots: not a whole number from 1 to 1000000");
}

// Runs the function under test on a map that stands in for the environment. The returned settings
// own their strings, so they do not depend on env afterwards.
TunnelSettings SettingsFrom(const std::map<std::string, std::string>& env,
                            std::vector<std::string>* problems) {
  return TunnelSettingsFromEnvironment(
      [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      problems);
}

// A bare name is a credential of the unit (LoadCredential=), found in
// systemd's credentials directory; a certificate without its key is not
// used, and said so.
TEST(TunnelSettingsTest, ClientCertificateFilesAndSystemdCredentials) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cert;
    std::string key;
    size_t problems;
  };
  // The row without a credentials directory shows that a bare name is then kept as written and not
  // reported. In the last two rows half a pair is given: both fields come back empty and one
  // problem is added, whichever half is missing.
  const Case cases[] = {
      {"none", {}, "", "", 0},
      {"paths",
       {{"ROBOT_AGENT_CLIENT_CERT", "/etc/robot-agent/client.pem"},
        {"ROBOT_AGENT_CLIENT_KEY", "/etc/robot-agent/client.key"}},
       "/etc/robot-agent/client.pem",
       "/etc/robot-agent/client.key",
       0},
      {"credentials",
       {{"ROBOT_AGENT_CLIENT_CERT", "client.pem"},
        {"ROBOT_AGENT_CLIENT_KEY", "client.key"},
        {"CREDENTIALS_DIRECTORY", "/run/credentials/robot-agent.service"}},
       "/run/credentials/robot-agent.service/client.pem",
       "/run/credentials/robot-agent.service/client.key",
       0},
      {"no credentials directory",
       {{"ROBOT_AGENT_CLIENT_CERT", "client.pem"}, {"ROBOT_AGENT_CLIENT_KEY", "client.key"}},
       "client.pem",
       "client.key",
       0},
      {"certificate without key", {{"ROBOT_AGENT_CLIENT_CERT", "/c.pem"}}, "", "", 1},
      {"key without certificate", {{"ROBOT_AGENT_CLIENT_KEY", "/c.key"}}, "", "", 1},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since the assertions are the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    const TunnelSettings settings = SettingsFrom(c.env, &problems);
    EXPECT_EQ(settings.client_cert_file, c.cert);
    EXPECT_EQ(settings.client_key_file, c.key);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

// The pair is read and checked before the dial, so a wrong file is a clear
// error of the cycle rather than a handshake the cloud refuses; no error
// shows the key.
TEST(ClientIdentityTest, LoadsAMatchingPairAndNamesWhatIsWrongOtherwise) {
  testsupport::TempDir dir("client-identity-test");
  ASSERT_TRUE(dir.ok());
  std::string error;
  auto ca = cloud::MakeCertificateAuthority("robots CA", &error);
  ASSERT_TRUE(ca) << error;
  // Both certificates come from the same authority, so the row with the other robot's key fails
  // purely on the key not matching, not on a malformed file or a different issuer.
  auto robot = cloud::MakeClientCertificate(*ca, "rb-17", &error);
  auto other = cloud::MakeClientCertificate(*ca, "rb-18", &error);
  ASSERT_TRUE(robot && other) << error;
  const std::string cert = dir.Write("client.pem", robot->cert_pem);
  const std::string key = dir.Write("client.key", robot->key_pem);
  const std::string otherKey = dir.Write("other.key", other->key_pem);
  // A file that can be read but holds no PEM block, which separates "no certificate in" and "no
  // private key in" from the error for a file that cannot be opened.
  const std::string empty = dir.Write("empty.pem", "");

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // "" for success
  };
  // Each failing row breaks one thing and keeps the other file valid, so the expected text shows
  // which check fired. The paths are part of the text because an operator has to find the wrong
  // file from the message alone.
  const Case cases[] = {
      {"matching pair", cert, key, ""},
      {"missing certificate", dir / "absent.pem", key,
       "client certificate: cannot open " + (dir / "absent.pem") + ": No such file or directory"},
      {"no certificate", empty, key, "client certificate: no certificate in " + empty},
      {"no key", cert, empty, "client certificate: no private key in " + empty},
      {"another robot's key", cert, otherKey,
       "client certificate: the key in " + otherKey + " does not belong to the certificate in " +
           cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelSettings settings;
    settings.client_cert_file = c.cert;
    settings.client_key_file = c.key;
    grpctunnel::ClientIdentity identity;
    grpctunnel::Error err = LoadClientIdentity(settings, &identity);
    if (c.error.empty()) {
      // An Error converts to true when it holds a failure. The assertion is fatal, so the identity
      // is compared only after a successful load.
      ASSERT_FALSE(err) << err.Text();
      // The identity must carry the files' text byte for byte, not a re-encoded form of what was
      // parsed.
      EXPECT_EQ(identity.cert_chain_pem, robot->cert_pem);
      EXPECT_EQ(identity.private_key_pem, robot->key_pem);
    } else {
      EXPECT_EQ(err.Text(), c.error);
      // The header line of a PEM key contains these words, so finding them would mean that key
      // text had been copied into the message.
      EXPECT_EQ(err.Text().find("PRIVATE KEY"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace robotagent
