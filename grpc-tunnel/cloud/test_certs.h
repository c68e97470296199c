// Throwaway certificates for tests and demos: a certificate authority and
// server and client certificates signed by it, made in memory with OpenSSL. Keys are
// ECDSA P-256; certificates are valid from an hour ago for 30 days.
//
// Every function may be called from any thread at any time; none keeps
// state between calls. Only the Write functions block, on the file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace robotagent::cloud {

// A certificate with its private key, both PEM.
struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// The names a server certificate is valid for (its subjectAltName).
struct ServerNames {
  std::vector<std::string> dns_names;     // e.g. "localhost"
  std::vector<std::string> ip_addresses;  // e.g. "127.0.0.1", "::1"
};

// A self-signed CA. Each call makes a new key, so two CAs never trust each
// other's certificates.
std::optional<CertAndKey> MakeCertificateAuthority(const std::string& common_name,
                                                   std::string* error);

// A server certificate for `names`, signed by `ca`.
std::optional<CertAndKey> MakeServerCertificate(const CertAndKey& ca,
                                                const std::string& common_name,
                                                const ServerNames& names, std::string* error);

// A client certificate whose subject common name is `common_name` (the
// identity a robot, a node or a caller proves with it), signed by `ca`.
std::optional<CertAndKey> MakeClientCertificate(const CertAndKey& ca,
                                                const std::string& common_name, std::string* error);

// A CA and a server certificate it signed.
struct TestPki {
  CertAndKey ca;
  CertAndKey server;
};

// A new CA and a server certificate for "localhost", 127.0.0.1 and ::1.
std::optional<TestPki> MakeLocalhostPki(std::string* error);

// Writes the PKI into the existing directory `dir` as "ca.pem", "ca.key",
// "server.pem" and "server.key" (keys readable by the owner only).
bool WritePkiFiles(const std::string& dir, const TestPki& pki, std::string* error);

}  // namespace robotagent::cloud
