// Who calls the gateway (--expose), and what they may do: the callers'
// authentication and the policy that authorises them.
//
// Authentication, per call, before anything is allocated for it:
//  - a client certificate from the node CA (--node-ca) makes the caller a
//    node: another node forwarding a call, trusted with robot-cloud-hop and
//    with every robot (the node it came from authorised the call);
//  - a client certificate from the callers' CA (--expose-client-ca) makes
//    the caller a client named by the certificate's subject common name;
//  - otherwise "authorization: Bearer TOKEN" names the client whose token
//    it is (--expose-tokens); tokens are compared in constant time (their
//    SHA-256 digests, every entry each time) and never logged;
//  - otherwise the call is refused with UNAUTHENTICATED.
// Without a callers' CA or tokens the gateway is open: every caller may do
// everything (main.cpp allows that on loopback only, or with
// --expose-unauthenticated).
//
// The token file: one "TOKEN IDENTITY" per line (at least 16 bytes of
// printable ASCII without spaces, then one word); blank lines and lines
// starting with '#' are skipped.
//
// The policy file: one rule per line, words split by spaces; blank lines
// and lines starting with '#' are skipped.
//   allow IDENTITY ROBOTS METHODS   IDENTITY may call robots whose key
//                                   matches the glob ROBOTS with methods
//                                   ("/package.Service/Method") matching
//                                   the glob METHODS
//   directory IDENTITY              IDENTITY may call
//                                   robot_tunnel.RobotService; the answers
//                                   hold only robots IDENTITY may call
// IDENTITY is a caller's identity or "*" (every authenticated client).
// Globs are fnmatch(3)'s: '*', '?', '[...]'. Without a policy file, every
// authenticated client may call every robot and read the directory.
//
// Thread safety: the objects are immutable once made; every method may be
// called from any thread and never blocks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/sync.h"

namespace robotagent::robotcloud {

// The client certificate of a caller's connection, as TLS verified it: the
// leaf and the chain it sent (PEM), and the leaf's common name. Every field
// is empty when the caller showed none.
struct PeerCertificate {
  std::string leaf_pem;
  std::string chain_pem;
  std::string common_name;
};

struct Caller {
  enum class Kind {
    kAnyone,  // an open gateway: nobody is asked who they are
    kNode,    // another node of the fleet
    kClient,  // an authenticated client
  };
  Kind kind = Kind::kAnyone;
  std::string identity;  // the certificate's common name, or the token's identity
};

class Policy {
 public:
  // The rules in `text`; nullopt and `error` (with the line's number) for a
  // line that is not a rule.
  static std::optional<Policy> Parse(const std::string& text, std::string* error);

  bool MayCall(const std::string& identity, const std::string& robot_key,
               const std::string& method) const;
  // Whether any method of the robot is allowed (what the directory shows).
  bool MaySee(const std::string& identity, const std::string& robot_key) const;
  bool MayReadDirectory(const std::string& identity) const;

 private:
  struct Allow {
    std::string identity;
    std::string robots;
    std::string methods;
  };
  std::vector<Allow> allow_;
  std::vector<std::string> directory_;
};

struct CallerAuthOptions {
  // PEM; each may be empty.
  std::string node_ca_pem;
  std::string client_ca_pem;
  // The contents of the token file and the policy file; empty: none.
  std::string tokens;
  std::string policy;
};

class CallerAuth {
 public:
  // Null and `error` for a CA, token file or policy that does not parse.
  static std::unique_ptr<CallerAuth> Create(const CallerAuthOptions& options, std::string* error);
  ~CallerAuth();
  CallerAuth(const CallerAuth&) = delete;
  CallerAuth& operator=(const CallerAuth&) = delete;

  // Whether callers must authenticate (a callers' CA or tokens are set).
  bool required() const { return client_ca_ != nullptr || !tokens_.empty(); }
  // The roots the gateway's TLS checks client certificates with: both CAs.
  std::string client_roots() const { return client_roots_; }

  // Who the caller is; UNAUTHENTICATED (with a reason that holds no
  // secret) when required and not shown. `certificate` is what TLS verified
  // of the connection's client certificate (empty without one); `bearer` is
  // the last value of the "authorization" header, if any.
  grpc::Status Authenticate(const PeerCertificate& certificate,
                            const std::optional<std::string>& bearer, Caller* caller) const;

  // Authorisation; nodes and anyone on an open gateway may do everything.
  bool MayCall(const Caller& caller, const std::string& robot_key, const std::string& method) const;
  bool MaySee(const Caller& caller, const std::string& robot_key) const;
  bool MayReadDirectory(const Caller& caller) const;
  // Whether the policy limits this caller at all (else every May* is true).
  bool Restricts(const Caller& caller) const {
    return caller.kind == Caller::Kind::kClient && policy_.has_value();
  }

 private:
  struct Store;  // OpenSSL's certificate store of one CA
  struct Token {
    std::array<unsigned char, 32> digest;
    std::string identity;
  };
  // Which CA issued a certificate: that of the nodes, of the callers, or
  // neither.
  enum class Issuer { kNodeCa, kClientCa, kNeither };
  CallerAuth() = default;
  Issuer IssuerOf(const std::string& leaf, const std::string& chain) const EXCLUDES(cache_mu_);

  // The issuers of the certificates seen lately, by the digest of the
  // certificate and its chain: a client's calls on one connection show the
  // same certificate, which TLS has checked already, so it is checked
  // against the two CAs once rather than on every call. Cleared when full.
  static constexpr std::size_t kIssuerCacheSize = 1024;
  mutable base::Mutex cache_mu_;
  mutable std::map<std::array<unsigned char, 32>, Issuer> issuers_ GUARDED_BY(cache_mu_);

  std::unique_ptr<Store> node_ca_;
  std::unique_ptr<Store> client_ca_;
  std::string client_roots_;
  std::vector<Token> tokens_;
  std::optional<Policy> policy_;
};

// A directory request (robot_tunnel.RobotService `method`, serialised)
// without the robot keys `keep` refuses, and a response without the robots
// it refuses. The bytes unchanged when they do not parse (the directory
// refuses those itself).
std::string FilterDirectoryRequest(const std::string& method, const std::string& request,
                                   const std::function<bool(const std::string&)>& keep);
std::string FilterDirectoryResponse(const std::string& method, const std::string& response,
                                    const std::function<bool(const std::string&)>& keep);

}  // namespace robotagent::robotcloud
