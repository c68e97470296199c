// The HTTP proxy of the cloud connection, and keeping its credentials out of
// every line the agent writes.
//
// gRPC reads the proxy from the environment itself, each time a channel is
// made: the first of grpc_proxy, https_proxy, http_proxy that is set (lower
// case only; a set but empty one means "no proxy"), as
// "http://[user:password@]host:port". It tunnels the connection with HTTP
// CONNECT, sending user:password (percent-decoded) as "Proxy-Authorization:
// Basic <base64>", and skips the proxy for target hosts listed in the first
// of no_grpc_proxy, no_proxy that is set. The agent reads the same variables
// only to say which proxy it uses and to know which secrets to mask.
//
// gRPC's own diagnostics show the Proxy-Authorization value at
// GRPC_VERBOSITY=info and below, and raw bytes under GRPC_TRACE; an operator
// who turns those on to debug the proxy must not get the password in the
// journal. MaskCredentialsInGrpcDiagnostics routes them through the mask.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace robotagent::proxy {

// Looks up an environment variable: null when unset.
using Getenv = std::function<const char*(const char*)>;

// The proxy setting as gRPC will apply it.
struct ProxySetting {
  std::string variable{};  // "grpc_proxy", "https_proxy" or "http_proxy"; "" when none applies
  std::string url{};       // its value with any password replaced by "****"
  std::string exemptVariable{};  // "no_grpc_proxy" or "no_proxy"; "" when neither is set
  std::string exemptHosts{};     // its value
};
ProxySetting ReadProxySetting(const Getenv& getenv);

// What is masked in text, from every proxy variable that holds credentials,
// whichever of them applies.
class CredentialMask {
 public:
  CredentialMask() = default;
  explicit CredentialMask(const Getenv& getenv);

  // `text` with every known secret, the password of any "scheme://user:
  // password@" URL and the credentials after any "Proxy-Authorization:
  // Basic" replaced by "****". Secrets are: each password as written and
  // percent-decoded, and "user:password" in base64 (as sent to the proxy),
  // also as gRPC's hex dumps show bytes ("63 6d 39 ...").
  std::string Mask(std::string_view text) const;

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;  // longest first
};

// The mask of this process's environment, read on first use. Thread-safe.
const CredentialMask& ProcessCredentialMask();

// Replaces gRPC's log function: each diagnostic goes through
// ProcessCredentialMask and then to standard error in gRPC's own format
// ("E1215 20:32:02.208380346   15763 file.cc:88] message"). Call once,
// early in main, before any channel is made. gRPC's verbosity
// (GRPC_VERBOSITY) still decides what is logged.
void MaskCredentialsInGrpcDiagnostics();

}  // namespace robotagent::proxy
