/*
 * Works out who a gateway caller is and what it may do. Create parses the CAs, tokens and policy
 * once and gives up on the first error; Authenticate then turns a TLS certificate or a bearer
 * token into a Caller, and the May methods match its identity against the policy's rules. IssuerOf
 * remembers verification results behind a mutex, as calls may check certificates concurrently. The
 * two Filter functions use a given predicate to drop robot keys from the directory's protobuf
 * messages.
 */
#include "robot-cloud/callers.h"

#include <fnmatch.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <sstream>
#include <tuple>
#include <utility>

#include <grpc/grpc_security_constants.h>

#include "cloud/robot_tunnel.pb.h"
#include "robot-cloud/fleet.h"

namespace robotagent::robotcloud {

namespace {

// With no flags set, '*' also matches '/', so one star can span a whole key or method.
bool Glob(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Identities are not globs: a lone "*" matches every identity, but "team-*" matches only that
// literal text.
bool IdentityMatches(const std::string& pattern, const std::string& identity) {
  return pattern == "*" || pattern == identity;
}

// The words of each line that is not blank or a comment, with its number.
std::vector<std::pair<int, std::vector<std::string>>> Lines(const std::string& text) {
  std::vector<std::pair<int, std::vector<std::string>>> lines;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words_in(line);
    std::vector<std::string> words;
    for (std::string word; words_in >> word;) words.push_back(word);
    // Only a '#' that begins the first word makes a comment; later in a line it is an ordinary
    // word.
    if (words.empty() || words.front().starts_with("#")) continue;
    lines.emplace_back(number, std::move(words));
  }
  return lines;
}

bool Printable(const std::string& text) {
  for (const char c : text) {
    // Bytes from 0x80 up are rejected whether char is signed, where they are negative, or
    // unsigned, where they exceed 0x7f.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return !text.empty();
}

// Hashing brings texts of any length to the same 32 bytes, which suits the constant-time token
// comparison and the cache key, and keeps the tokens themselves out of tokens_.
std::array<unsigned char, 32> Digest(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate in `pem`.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certificates;
  // The loop ends when no further certificate can be read, so text without one gives an empty
  // vector, which Create reports as an error.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate, X509_free);
  }
  BIO_free(bio);
  return certificates;
}

constexpr std::size_t kMinTokenBytes = 16;

}  // namespace

// Word counts must match exactly, so "directory ops # note" is an error and not a rule with a
// comment. Text holding only comments parses to a policy without rules, which grants nothing.
std::optional<Policy> Policy::Parse(const std::string& text, std::string* error) {
  Policy policy;
  for (const auto& [number, words] : Lines(text)) {
    if (words[0] == "allow" && words.size() == 4) {
      policy.allow_.push_back({.identity = words[1], .robots = words[2], .methods = words[3]});
    } else if (words[0] == "directory" && words.size() == 2) {
      policy.directory_.push_back(words[1]);
    } else {
      *error = "line " + std::to_string(number) +
               " is neither \"allow IDENTITY ROBOTS METHODS\" nor \"directory IDENTITY\"";
      return std::nullopt;
    }
  }
  return policy;
}

// Rules only grant, so their order does not matter, but a single rule has to match in all three
// fields: "allow ops arm-* *" lets ops call any method on arm-7 and by itself nothing on cart-1.
bool Policy::MayCall(const std::string& identity, const std::string& robot_key,
                     const std::string& method) const {
  for (const auto& rule : allow_) {
    if (IdentityMatches(rule.identity, identity) && Glob(rule.robots, robot_key) &&
        Glob(rule.methods, method)) {
      return true;
    }
  }
  return false;
}

// The method pattern is ignored: a rule for even one method on a robot is enough to see it.
bool Policy::MaySee(const std::string& identity, const std::string& robot_key) const {
  for (const auto& rule : allow_) {
    if (IdentityMatches(rule.identity, identity) && Glob(rule.robots, robot_key)) return true;
  }
  return false;
}

bool Policy::MayReadDirectory(const std::string& identity) const {
  for (const auto& pattern : directory_) {
    if (IdentityMatches(pattern, identity)) return true;
  }
  return false;
}

struct CallerAuth::Store {
  ~Store() { X509_STORE_free(store); }
  X509_STORE* store = X509_STORE_new();

  // Whether `leaf` (with the untrusted `chain` after it) verifies up to
  // this CA.
  bool Verifies(const std::string& leaf_pem, const std::string& chain_pem) const {
    auto leaf = ReadCertificates(leaf_pem);
    if (leaf.empty()) return false;
    auto chain = ReadCertificates(chain_pem);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The stack borrows pointers that chain owns, so it is released below with sk_X509_free, which
    // leaves the certificates alone; freeing them there too would free them twice.
    for (auto& certificate : chain) sk_X509_push(untrusted, certificate.get());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // X509_verify_cert can return a negative number on error, so success is tested as exactly 1.
    bool ok = context != nullptr &&
              X509_STORE_CTX_init(context, store, leaf.front().get(), untrusted) == 1 &&
              X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted);
    return ok;
  }
};

std::unique_ptr<CallerAuth> CallerAuth::Create(const CallerAuthOptions& options,
                                               std::string* error) {
  std::unique_ptr<CallerAuth> auth(new CallerAuth());
  for (auto [pem, store, name] :
       {std::tuple{&options.node_ca_pem, &auth->node_ca_, "the node CA"},
        std::tuple{&options.client_ca_pem, &auth->client_ca_, "the callers' CA"}}) {
    // An empty text means that this CA is not in use, and its store stays null.
    if (pem->empty()) continue;
    auto certificates = ReadCertificates(*pem);
    if (certificates.empty()) {
      *error = std::string(name) + " holds no PEM certificate";
      return nullptr;
    }
    *store = std::make_unique<Store>();
    // The store takes its own reference to each certificate, so the vector can drop its references
    // when this round ends.
    for (auto& certificate : certificates) X509_STORE_add_cert((*store)->store, certificate.get());
    auth->client_roots_ += *pem;
    // Without the newline, one text's END line could run into the next one's BEGIN line.
    if (!auth->client_roots_.ends_with("\n")) auth->client_roots_ += "\n";
  }
  for (const auto& [number, words] : Lines(options.tokens)) {
    // The line's text is never repeated: it holds a token.
    if (words.size() != 2 || words[0].size() < kMinTokenBytes || !Printable(words[0])) {
      *error = "token file line " + std::to_string(number) +
               " is not \"TOKEN IDENTITY\" (a token of at least " + std::to_string(kMinTokenBytes) +
               " bytes)";
      return nullptr;
    }
    const auto digest = Digest(words[0]);
    // A repeated token could name two identities, and Authenticate counts on at most one match.
    for (const auto& token : auth->tokens_) {
      if (token.digest == digest) {
        *error = "token file line " + std::to_string(number) + " repeats a token";
        return nullptr;
      }
    }
    auth->tokens_.push_back({.digest = digest, .identity = words[1]});
  }
  // Without policy text policy_ stays unset, which is not the same as a policy without rules.
  if (!options.policy.empty()) {
    auth->policy_ = Policy::Parse(options.policy, error);
    if (!auth->policy_) {
      *error = "policy " + *error;
      return nullptr;
    }
  }
  return auth;
}

CallerAuth::~CallerAuth() = default;

CallerAuth::Issuer CallerAuth::IssuerOf(const std::string& leaf, const std::string& chain) const {
  // The chain is part of the key because one leaf may verify with one chain and fail with another.
  const auto key = Digest(leaf + "\n" + chain);
  {
    base::MutexLock lock(cache_mu_);
    if (auto it = issuers_.find(key); it != issuers_.end()) return it->second;
  }
  // Checked with no lock held: two calls may check one certificate at once.
  Issuer issuer = Issuer::kNeither;
  // The node CA is tried first, so a certificate that verifies against both counts as a node's.
  if (node_ca_ != nullptr && node_ca_->Verifies(leaf, chain)) {
    issuer = Issuer::kNodeCa;
  } else if (client_ca_ != nullptr && client_ca_->Verifies(leaf, chain)) {
    issuer = Issuer::kClientCa;
  }
  base::MutexLock lock(cache_mu_);
  // A full cache is emptied rather than trimmed, which bounds its size at the cost of verifying
  // some certificates again.
  if (issuers_.size() >= kIssuerCacheSize) issuers_.clear();
  issuers_[key] = issuer;
  return issuer;
}

grpc::Status CallerAuth::Authenticate(const PeerCertificate& certificate,
                                      const std::optional<std::string>& bearer,
                                      Caller* caller) const {
  const std::string& leaf = certificate.leaf_pem;
  const std::string& chain = certificate.chain_pem;
  const std::string& common_name = certificate.common_name;
  // TLS has checked the certificate against both CAs together; which one
  // issued it says what the caller is.
  const Issuer issuer = leaf.empty() ? Issuer::kNeither : IssuerOf(leaf, chain);
  if (issuer == Issuer::kNodeCa) {
    *caller = {.kind = Caller::Kind::kNode, .identity = common_name};
    return grpc::Status::OK;
  }
  // A certificate without a common name gives no identity, so such a caller goes on to the token
  // check.
  if (issuer == Issuer::kClientCa && !common_name.empty()) {
    *caller = {.kind = Caller::Kind::kClient, .identity = common_name};
    return grpc::Status::OK;
  }
  // Once tokens are configured, a malformed header or unknown token is refused here and never
  // reaches the anonymous case below; with none configured the header is ignored.
  if (bearer && !tokens_.empty()) {
    // The scheme's name is case-insensitive (RFC 9110).
    constexpr std::string_view kScheme = "bearer ";
    // For "Bearer abc" this takes the first seven characters, lowered to "bearer ", and the token
    // starts at offset 7. A shorter header cannot equal the scheme, so the later substr stays in
    // range.
    std::string scheme = bearer->substr(0, kScheme.size());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != kScheme) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          "the authorization header is not \"Bearer TOKEN\"");
    }
    // Every entry is compared, each in constant time, whatever matched.
    const auto digest = Digest(bearer->substr(kScheme.size()));
    const Token* found = nullptr;
    for (const auto& token : tokens_) {
      if (CRYPTO_memcmp(token.digest.data(), digest.data(), digest.size()) == 0) found = &token;
    }
    if (found == nullptr) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the bearer token is not known");
    }
    *caller = {.kind = Caller::Kind::kClient, .identity = found->identity};
    return grpc::Status::OK;
  }
  if (!required()) {
    *caller = {.kind = Caller::Kind::kAnyone, .identity = ""};
    return grpc::Status::OK;
  }
  std::string ways;
  if (client_ca_ != nullptr) ways = "a client certificate from the callers' CA";
  if (!tokens_.empty()) {
    ways += std::string(ways.empty() ? "" : " or ") + "\"authorization: Bearer TOKEN\"";
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "this gateway needs " + ways);
}

// policy_ is dereferenced unchecked here and in the next two methods, so Restricts may return true
// only when a policy was parsed.
bool CallerAuth::MayCall(const Caller& caller, const std::string& robot_key,
                         const std::string& method) const {
  if (!Restricts(caller)) return true;
  return policy_->MayCall(caller.identity, robot_key, method);
}

bool CallerAuth::MaySee(const Caller& caller, const std::string& robot_key) const {
  if (!Restricts(caller)) return true;
  return policy_->MaySee(caller.identity, robot_key);
}

bool CallerAuth::MayReadDirectory(const Caller& caller) const {
  if (!Restricts(caller)) return true;
  return policy_->MayReadDirectory(caller.identity);
}

namespace {

// The member pointer picks the repeated field, so one template serves robot_keys in requests and
// active_robot_keys in a response. Kept keys stay in their order.
template <typename Message>
std::string FilterKeys(const std::string& bytes,
                       const std::function<bool(const std::string&)>& keep,
                       google::protobuf::RepeatedPtrField<std::string>* (Message::*keys)()) {
  Message message;
  if (!message.ParseFromString(bytes)) return bytes;
  auto* field = (message.*keys)();
  google::protobuf::RepeatedPtrField<std::string> kept;
  for (const auto& key : *field) {
    if (keep(key)) *kept.Add() = key;
  }
  field->Swap(&kept);
  return message.SerializeAsString();
}

template <typename Message>
std::string FilterRobots(const std::string& bytes,
                         const std::function<bool(const std::string&)>& keep) {
  Message message;
  if (!message.ParseFromString(bytes)) return bytes;
  auto* robots = message.mutable_robots();
  for (auto it = robots->begin(); it != robots->end();) {
    // erase invalidates the iterator but returns the next one, so the loop advances on either
    // branch.
    it = keep(it->first) ? std::next(it) : robots->erase(it);
  }
  return message.SerializeAsString();
}

// Methods outside the robot service give "", which equals none of the names the filters test for.
std::string MethodName(const std::string& method) {
  return method.starts_with(kRobotServicePrefix)
             ? method.substr(std::char_traits<char>::length(kRobotServicePrefix))
             : "";
}

}  // namespace

// A ListRobots request passes unchanged; its robots are filtered in the response.
std::string FilterDirectoryRequest(const std::string& method, const std::string& request,
                                   const std::function<bool(const std::string&)>& keep) {
  const std::string name = MethodName(method);
  if (name == "GetRobotsStatus") {
    return FilterKeys(request, keep, &robot_tunnel::GetRobotsStatusRequest::mutable_robot_keys);
  }
  if (name == "GetRobotsServices") {
    return FilterKeys(request, keep, &robot_tunnel::GetRobotsServicesRequest::mutable_robot_keys);
  }
  return request;
}

std::string FilterDirectoryResponse(const std::string& method, const std::string& response,
                                    const std::function<bool(const std::string&)>& keep) {
  const std::string name = MethodName(method);
  if (name == "GetRobotsStatus") {
    return FilterKeys(response, keep,
                      &robot_tunnel::GetRobotsStatusResponse::mutable_active_robot_keys);
  }
  if (name == "GetRobotsServices") {
    // This response holds a map keyed by robot, hence FilterRobots and not FilterKeys.
    return FilterRobots<robot_tunnel::GetRobotsServicesResponse>(response, keep);
  }
  if (name == "ListRobots") return FilterRobots<robot_tunnel::ListRobotsResponse>(response, keep);
  return response;
}

}  // namespace robotagent::robotcloud
