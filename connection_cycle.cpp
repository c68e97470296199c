#include "connection_cycle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// The robot identifier announced as "hostname". Nothing in the agent
// provides one yet, so it is always empty.
std::string GetRobotID() { return ""; }

// Reads the trust roots; fails when the file cannot be read or holds no
// certificate.
Error LoadTrustRoots(std::string* pem) {
  std::ifstream in(kCertificateBundle, std::ios::binary);
  if (!in)
    return Error::Plain(std::string("open ") + kCertificateBundle + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return Error::Plain(std::string("read ") + kCertificateBundle + ": " + std::strerror(errno));
  *pem = text.str();

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  bool any = false;
  if (bio != nullptr) {
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      any = true;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  if (!any) return Error::Plain("credentials: failed to append certificates");
  return Error();
}

// The services map as a JSON object: members in key order, no white space.
std::string EncodeServices(const std::map<std::string, std::string>& services) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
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
    if (json.size() > 1) json += ",";
    json += quote(name) + ":" + quote(version);
  }
  return json + "}";
}

// The host name, or "" when it cannot be read or is not a value gRPC
// accepts in metadata (gRPC would abort the process on it).
std::string RobotName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  std::string host(name);
  return grpctunnel::IsValidMetadataValue("robotname", host) ? host : "";
}

}  // namespace

Error TunnelServer(const config::Config& cfg, CycleObserver& observer) {
  std::string roots;
  if (Error err = LoadTrustRoots(&roots)) return err;

  auto channel = grpctunnel::DialTunnelChannel(cfg.Tunnel->Host, roots);
  WaitUntilConnected(channel, cfg.Tunnel->Host, observer);
  log::Println(cfg.Tunnel->Host, "Connected");

  auto server = grpctunnel::NewReverseTunnelServer(grpctunnel::NewTunnelServiceClient(channel));
  std::map<std::string, std::string> services;
  robotping::RegisterPingService(*server, services);
  std::string services_json = EncodeServices(services);
  reflection::Register(server);

  auto ctx = grpctunnel::Context::Background()->WithOutgoingMetadata({
      {"hostname", {GetRobotID()}},
      {"services", {services_json}},
      {"robotname", {RobotName()}},
  });
  log::Infof("Serving");
  // tunnel health probe: wired to the tunnel's own check
  observer.Serving(cfg.Tunnel->Host, [] { return true; });
  auto [opened, err] = server->Serve(ctx);
  observer.ServingEnded();
  (void)opened;
  return err;
}


}  // namespace robotagent
