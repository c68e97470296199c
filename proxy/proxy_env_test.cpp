// Which proxy gRPC will use, and the mask that keeps its credentials out of
// every line: the agent's own and gRPC's diagnostics.
#include "proxy/proxy_env.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace robotagent::proxy {
namespace {

using Environment = std::map<std::string, std::string>;

Getenv Lookup(const Environment& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(ReadProxySettingTest, TheVariableGrpcUsesWithThePasswordMasked) {
  const struct {
    std::string name;
    Environment env;
    ProxySetting expected;
  } cases[] = {
      {"None", {}, {}},
      {"Https",
       {{"https_proxy", "http://proxy.lan:3128"}},
       {"https_proxy", "http://proxy.lan:3128"}},
      {"GrpcFirst",
       {{"grpc_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}, {"http_proxy", "http://c:3"}},
       {"grpc_proxy", "http://a:1"}},
      {"HttpsBeforeHttp",
       {{"https_proxy", "http://b:2"}, {"http_proxy", "http://c:3"}},
       {"https_proxy", "http://b:2"}},
      {"HttpLast", {{"http_proxy", "http://c:3"}}, {"http_proxy", "http://c:3"}},
      // gRPC takes the first variable that is set; empty means no proxy.
      {"EmptyGrpcProxyTurnsItOff", {{"grpc_proxy", ""}, {"https_proxy", "http://b:2"}}, {}},
      {"UpperCaseIsNotRead", {{"HTTPS_PROXY", "http://b:2"}}, {}},
      {"Password",
       {{"https_proxy", "http://robot:S3cr%40t@proxy.lan:3128"}},
       {"https_proxy", "http://robot:****@proxy.lan:3128"}},
      {"BareToken",
       {{"https_proxy", "http://t0ken@proxy.lan:3128/"}},
       {"https_proxy", "http://****@proxy.lan:3128/"}},
      {"AtSignInPassword",
       {{"https_proxy", "http://robot:a@b@proxy.lan:3128"}},
       {"https_proxy", "http://robot:****@proxy.lan:3128"}},
      {"NoProxy",
       {{"https_proxy", "http://b:2"}, {"no_proxy", "localhost,.lan"}},
       {"https_proxy", "http://b:2", "no_proxy", "localhost,.lan"}},
      {"NoGrpcProxyFirstEvenEmpty",
       {{"https_proxy", "http://b:2"}, {"no_grpc_proxy", ""}, {"no_proxy", ".lan"}},
       {"https_proxy", "http://b:2", "no_grpc_proxy", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySetting got = ReadProxySetting(Lookup(c.env));
    EXPECT_EQ(got.variable, c.expected.variable);
    EXPECT_EQ(got.url, c.expected.url);
    EXPECT_EQ(got.exemptVariable, c.expected.exemptVariable);
    EXPECT_EQ(got.exemptHosts, c.expected.exemptHosts);
  }
}

TEST(CredentialMaskTest, EveryFormOfTheCredentialsIsMaskedAndNothingElse) {
  // Secrets in the proxy that applies and in one that does not.
  const Environment env = {{"grpc_proxy", "http://other:pw2@127.0.0.1:3"},
                           {"https_proxy", "http://robot:S3cr%40t@127.0.0.1:3128"}};
  const CredentialMask mask(Lookup(env));
  const struct {
    std::string name;
    std::string text;
    std::string masked;
  } cases[] = {
      {"PasswordAsWritten", "value S3cr%40t here", "value **** here"},
      {"PasswordDecoded", "value S3cr@t here", "value **** here"},
      {"OtherVariablesPassword", "pw2", "****"},
      // What gRPC sends and shows: base64 of the decoded "user:password".
      {"Base64AsSent", "cm9ib3Q6UzNjckB0", "****"},
      {"Base64OfTheOtherProxy", "x b3RoZXI6cHcy y", "x **** y"},
      {"HexDumpOfTheHeader", "WRITE DATA: 20 63 6d 39 69 62 33 51 36 55 7a 4e 6a 63 6b 42 30 0d",
       "WRITE DATA: 20 **** 0d"},
      {"ChannelArgument",
       "args={grpc.http_connect_headers=Proxy-Authorization:Basic cm9ib3Q6UzNjckB0, grpc.x=1}",
       "args={grpc.http_connect_headers=Proxy-Authorization:Basic ****, grpc.x=1}"},
      // Credentials the mask was not told about.
      {"UnknownHeaderCredentials", "proxy-authorization: Basic Zm9vOmJhcg==\r\n",
       "proxy-authorization: Basic ****\r\n"},
      {"UnknownUrlPassword", "using socks5://user:hunter2@10.0.0.1:1080/x",
       "using socks5://user:****@10.0.0.1:1080/x"},
      // Left alone.
      {"DialError",
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:3128: HTTP proxy "
       "returned response code 407",
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:3128: HTTP proxy "
       "returned response code 407"},
      {"UrlWithoutUserinfo", "http://proxy.lan:3128/a@b", "http://proxy.lan:3128/a@b"},
      {"UserOnly", "http://robot@proxy.lan:3128", "http://robot@proxy.lan:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask.Mask(c.text), c.masked);
  }
}

TEST(CredentialMaskTest, NoCredentialsNoSecrets) {
  const Environment env = {{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", "x"}};
  EXPECT_TRUE(CredentialMask(Lookup(env)).secrets().empty());
  EXPECT_EQ(CredentialMask(Lookup(env)).Mask("nothing to see"), "nothing to see");
}

// gRPC's own log line goes through the mask of the process's environment.
TEST(GrpcDiagnosticsTest, GrpcLogLinesAreMasked) {
  ASSERT_EQ(setenv("https_proxy", "http://robot:S3cr%40t@127.0.0.1:3128", 1), 0);
  MaskCredentialsInGrpcDiagnostics();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);

  char path[] = "/tmp/proxy-env-test.XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(dup2(file, STDERR_FILENO), 0);
  gpr_log(GPR_INFO, "subchannel args={grpc.http_connect_headers=Proxy-Authorization:Basic %s}",
          "cm9ib3Q6UzNjckB0");
  gpr_log(GPR_ERROR, "proxy %s", "http://robot:S3cr%40t@127.0.0.1:3128");
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);

  std::string written(4096, '\0');
  const ssize_t n = pread(file, written.data(), written.size(), 0);
  close(file);
  unlink(path);
  ASSERT_GT(n, 0);
  written.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(written.find("S3cr"), std::string::npos) << written;
  EXPECT_EQ(written.find("cm9ib3Q6UzNjckB0"), std::string::npos) << written;
  // gRPC's format: severity letter and date, then the source line.
  EXPECT_NE(written.find("]     subchannel args={grpc.http_connect_headers=Proxy-Authorization:"
                         "Basic ****}\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.front(), 'I') << written;
  EXPECT_NE(written.find("\nE"), std::string::npos) << written;
  EXPECT_NE(written.find("proxy_env_test.cpp:"), std::string::npos) << written;
  unsetenv("https_proxy");
}

}  // namespace
}  // namespace robotagent::proxy
