/*
 * Runs one cycle of the agent's connection to the cloud and prepares what it needs. Settings are
 * taken from the environment first; TunnelServer then loads the trust roots and the optional
 * client certificate, dials, waits for the connection and hands the channel to ServeTunnel. That
 * function registers the services, sends their list and the robot's identity as metadata, and
 * blocks in Serve until the tunnel ends. An Error that converts to true is a failure and is passed
 * straight up, so a bad local file ends the cycle before any dial.
 */
#include "connection_cycle.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "channel_dial.h"
#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/tunnel_client.h"
#include "log/log.h"
#include "reflection/server_reflection.h"
#include "robotping.h"

namespace robotagent {
namespace {

using grpctunnel::Error;

constexpr const char* kCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

// A tunnel that has not moved for this long counts as stuck: half the
// unit's watchdog interval, so a stuck agent is restarted, while a slow
// link, whose writes keep finishing, is not.
constexpr auto kTunnelStuckAfter = std::chrono::seconds(15);

// The robot identifier announced as "hostname". Nothing in the agent
// provides one yet, so it is always empty.
std::string GetRobotID() { return ""; }

// Reads the trust roots; fails when the file cannot be read or holds no
// certificate.
Error LoadTrustRoots(std::string* pem) {
  std::ifstream in(kCertificateBundle, std::ios::binary);
  if (!in)
    return Error::Plain(std::string("open ") + kCertificateBundle + ": " + std::strerror(errno));
  // An empty file passes this step with empty text and is rejected below, where no certificate is
  // found in it.
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return Error::Plain(std::string("read ") + kCertificateBundle + ": " + std::strerror(errno));
  *pem = text.str();

  // The BIO reads the bytes of *pem in place without copying them, so the string must not change
  // until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  bool any = false;
  if (bio != nullptr) {
    // One parsed certificate is enough to show that the bundle is usable; the caller receives the
    // whole text, not just this entry.
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      any = true;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  if (!any) return Error::Plain("credentials: failed to append certificates");
  return Error();
}

// The host name, or "" when it cannot be read or is not a value gRPC
// accepts in metadata (gRPC would abort the process on it).
std::string RobotName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, which may leave a
  // truncated name without a terminator. The string built from it therefore ends within the array.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  std::string host(name);
  return grpctunnel::IsValidMetadataValue("robotname", host) ? host : "";
}

}  // namespace

std::string EncodeServices(const std::map<std::string, std::string>& services) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // into the branch for control characters below.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::string json = "{";
  for (const auto& [name, version] : services) {
    // A size of 1 means that just the opening brace is there, so no comma goes before the first
    // member.
    if (json.size() > 1) json += ",";
    json += quote(name) + ":" + quote(version);
  }
  return json + "}";
}

// Starts from the defaults of TunnelSettings and overwrites a field only when its variable passes
// the checks, so a bad value never stops the agent. The lookup is a parameter, which lets tests
// supply a map instead of the process environment.
TunnelSettings TunnelSettingsFromEnvironment(const std::function<const char*(const char*)>& getenv,
                                             std::vector<std::string>* problems) {
  TunnelSettings settings;
  // The variable's whole number in [min, max], or nothing (with a problem
  // line when it is set but unusable).
  auto whole = [&](const char* name, long min, long max) -> std::optional<long> {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    long value = 0;
    const char* end = text + std::strlen(text);
    // from_chars skips no white space and accepts no plus sign. It stops at the first character
    // that does not fit, so "12x" leaves stop before the x and fails the comparison with end,
    // while "ten" and numbers too large for a long set error.
    auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value < min || value > max) {
      problems->push_back(std::string("Ignoring ") + name + "=" + text +
                          ": not a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max));
      return std::nullopt;
    }
    return value;
  };
  constexpr long kDay = 24 * 3600;
  if (auto s = whole("ROBOT_AGENT_KEEPALIVE_SECONDS", 1, kDay))
    settings.keepalive.time = std::chrono::seconds(*s);
  if (auto s = whole("ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", 1, kDay))
    settings.keepalive.timeout = std::chrono::seconds(*s);
  if (auto n = whole("ROBOT_AGENT_MAX_CALLS", 1, 1000000))
    settings.limits.max_live_calls = static_cast<size_t>(*n);
  // The cast comes before the shift, so the multiplication by 2^20 is done in size_t: 64 becomes
  // 67108864. The upper limit of 65536 MiB is 2^36 bytes, which needs a 64-bit size_t.
  if (auto mib = whole("ROBOT_AGENT_MAX_REQUEST_MIB", 1, 64 * 1024))
    settings.limits.max_request_bytes = static_cast<size_t>(*mib) << 20;

  // A name without a "/" is a credential systemd's LoadCredential= placed
  // for the service; anything else is a path.
  auto file = [&](const char* name) -> std::string {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return "";
    // Copied before the next lookup, because the C standard lets a later getenv call overwrite the
    // string returned by an earlier one.
    const std::string value = text;
    const char* credentials = getenv("CREDENTIALS_DIRECTORY");
    if (value.find('/') == std::string::npos && credentials != nullptr && *credentials != '\0') {
      return std::string(credentials) + "/" + value;
    }
    // A bare name also ends up here when no credentials directory is set; it is then a path
    // relative to the working directory.
    return value;
  };
  std::string cert = file("ROBOT_AGENT_CLIENT_CERT");
  std::string key = file("ROBOT_AGENT_CLIENT_KEY");
  // True when exactly one of the two is set. Both fields then stay empty, which keeps the pair
  // rule that TunnelServer relies on when it tests the certificate alone. The message names the
  // ignored variable first and the missing one second.
  if (cert.empty() != key.empty()) {
    problems->push_back(std::string("Ignoring ") +
                        (cert.empty() ? "ROBOT_AGENT_CLIENT_KEY: ROBOT_AGENT_CLIENT_CERT"
                                      : "ROBOT_AGENT_CLIENT_CERT: ROBOT_AGENT_CLIENT_KEY") +
                        " is not set; the robot presents no client certificate");
  } else {
    settings.client_cert_file = std::move(cert);
    settings.client_key_file = std::move(key);
  }
  return settings;
}

// Both files are parsed just to check them; what is handed on is their text. *identity is written
// only after all checks pass, so a failed call leaves it as it was.
Error LoadClientIdentity(const TunnelSettings& settings, grpctunnel::ClientIdentity* identity) {
  std::string error;
  auto cert = base::ReadFile(settings.client_cert_file, &error);
  if (!cert) return Error::Plain("client certificate: " + error);
  auto key = base::ReadFile(settings.client_key_file, &error);
  if (!key) return Error::Plain("client certificate: " + error);

  X509* x509 = nullptr;
  if (BIO* bio = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()))) {
    // Reads the first certificate in the file, so in a chain file the robot's own must come first:
    // the key is compared with that one. The rest of the chain still reaches the identity through
    // the full text.
    x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  EVP_PKEY* pkey = nullptr;
  if (BIO* bio = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()))) {
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  Error result;
  // The null checks must precede X509_check_private_key, which needs both objects.
  if (x509 == nullptr) {
    result = Error::Plain("client certificate: no certificate in " + settings.client_cert_file);
  } else if (pkey == nullptr) {
    result = Error::Plain("client certificate: no private key in " + settings.client_key_file);
  } else if (X509_check_private_key(x509, pkey) != 1) {
    result = Error::Plain("client certificate: the key in " + settings.client_key_file +
                          " does not belong to the certificate in " + settings.client_cert_file);
  }
  // Both free functions accept null, so the failed and successful paths share this cleanup.
  X509_free(x509);
  EVP_PKEY_free(pkey);
  // Failed PEM reads and a mismatched key leave entries in OpenSSL's per-thread error queue; later
  // TLS work on this thread could take them for its own errors.
  ERR_clear_error();
  if (result) return result;
  identity->cert_chain_pem = std::move(*cert);
  identity->private_key_pem = std::move(*key);
  return Error();
}

grpctunnel::ServeResult ServeTunnel(const std::shared_ptr<grpc::Channel>& channel,
                                    const std::string& host, const TunnelSettings& settings,
                                    const RobotIdentity& identity, CycleObserver& observer) {
  grpctunnel::ServerOptions options;
  options.limits = settings.limits;
  options.warn = [](const std::string& line) { log::Errorln{line}; };
  auto server =
      grpctunnel::NewReverseTunnelServer(grpctunnel::NewTunnelServiceClient(channel), options);
  std::map<std::string, std::string> services;
  robotping::RegisterPingService(*server, services);
  // Must follow RegisterPingService, which is given the map while it is still empty; encoded
  // earlier, the announcement would be {}. Reflection is registered without the map and so is not
  // part of the announcement.
  std::string services_json = EncodeServices(services);
  reflection::Register(server);

  auto ctx = grpctunnel::Context::Background()->WithOutgoingMetadata({
      {"hostname", {identity.hostname}},
      {"services", {services_json}},
      {"robotname", {identity.robotname}},
  });
  log::Infof("Serving");
  // Healthy while no tunnel has stopped moving for longer than half the
  // usual watchdog interval.
  observer.Serving(host, [server] { return !server->Stuck(kTunnelStuckAfter); });
  grpctunnel::ServeResult result = server->Serve(ctx);
  observer.ServingEnded();
  return result;
}

Error TunnelServer(const config::Config& cfg, const TunnelSettings& settings,
                   CycleObserver& observer) {
  std::string roots;
  if (Error err = LoadTrustRoots(&roots)) return err;
  grpctunnel::ClientIdentity identity;
  // Testing the certificate is enough, as the two file names are both set or both empty.
  const bool with_identity = !settings.client_cert_file.empty();
  if (with_identity) {
    if (Error err = LoadClientIdentity(settings, &identity)) return err;
  }

  // cfg.Tunnel must be set, as it is dereferenced here unchecked. A null identity means that the
  // robot presents no certificate.
  auto channel = grpctunnel::DialTunnelChannel(cfg.Tunnel->Host, roots, settings.keepalive,
                                               with_identity ? &identity : nullptr);
  WaitUntilConnected(channel, cfg.Tunnel->Host, observer);
  log::Println(cfg.Tunnel->Host, "Connected");

  return ServeTunnel(channel, cfg.Tunnel->Host, settings,
                     RobotIdentity{.hostname = GetRobotID(), .robotname = RobotName()}, observer)
      .error;
}

}  // namespace robotagent
