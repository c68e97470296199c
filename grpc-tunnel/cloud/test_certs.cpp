/*
 * Builds short-lived X.509 certificates in memory with OpenSSL and returns them as PEM text. The
 * authority and the leaf certificates take the same path: generate a P-256 key, fill in a
 * certificate with NewCertificate, add extensions, sign, encode with ToPem. The authority signs
 * itself, while a leaf parses its issuer back from the PEM in CertAndKey, so a CA can be passed
 * around as plain text. OpenSSL objects are held in Owned, which frees them on early returns, and
 * a failed OpenSSL step goes through Fail to become the caller's message.
 */
#include "grpc-tunnel/cloud/test_certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"

namespace robotagent::cloud {

namespace {

// Starting in the past lets a verifier whose clock runs up to an hour behind accept a new
// certificate.
constexpr long kValidFromSecondsAgo = 3600;
constexpr long kValidForSeconds = 30L * 24 * 3600;

// One overload per OpenSSL type, so the same deleter serves every Owned<T>; holding a further type
// needs its free function added here.
struct OpenSslDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslDeleter>;

// Sets `error` to `what` followed by OpenSSL's queued error text; returns false.
bool Fail(std::string* error, const std::string& what) {
  std::string text = what;
  unsigned long code;
  // ERR_get_error removes the oldest entry of this thread's queue, so the loop also empties it and
  // no old error shows up in the next message.
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

std::optional<std::string> BioContents(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  long length = BIO_get_mem_data(bio, &data);
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(length));
}

bool SetRandomSerial(X509* cert) {
  Owned<BIGNUM> serial(BN_new());
  // At most 120 bits is 15 bytes, within the 20 octets X.509 allows for a serial number. Random
  // serials keep certificates of one issuer distinct without a stored counter.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return false;
  }
  // Writes into the certificate's own serial field, which X509_get_serialNumber exposes without
  // handing over ownership.
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells OpenSSL which certificates computed values come from: "hash" is taken from
  // the public key of `cert`, and "keyid" from the subject key identifier of `issuer`. Both must
  // therefore be in place before the extension that needs them is added.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  // X509_add_ext stores a copy, at the end because of -1, so `extension` still frees its own
  // object.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A certificate for `key` with the common name `cn`, not yet signed and
// without extensions; the issuer name is taken from `issuer` (itself when null).
Owned<X509> NewCertificate(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  Owned<X509> cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  // X509_set_pubkey takes its own reference to the key, so the caller keeps its ownership.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidFromSecondsAgo) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // This is the certificate's internal name, so the entries added below change the certificate
  // directly. OpenSSL refuses a common name longer than 64 characters, which ends in the null
  // return.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("robot-agent test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  // For a self-signed certificate the issuer is the subject just filled in, so this must follow
  // both entries; X509_set_issuer_name copies the name as it is now.
  X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer) : name;
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1) {
    return nullptr;
  }
  return cert;
}

std::optional<CertAndKey> ToPem(X509* cert, EVP_PKEY* key, std::string* error) {
  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the private key is written unencrypted, which lets
  // MakeLeafCertificate read it back without a password.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail(error, "cannot encode the certificate as PEM");
    return std::nullopt;
  }
  auto cert_pem = BioContents(cert_bio.get());
  auto key_pem = BioContents(key_bio.get());
  if (!cert_pem || !key_pem) {
    Fail(error, "cannot read the PEM text");
    return std::nullopt;
  }
  return CertAndKey{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

std::optional<CertAndKey> MakeCertificateAuthority(const std::string& common_name,
                                                   std::string* error) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) {
    Fail(error, "cannot generate the CA key");
    return std::nullopt;
  }
  auto cert = NewCertificate(key.get(), common_name, nullptr);
  if (!cert) {
    Fail(error, "cannot build the CA certificate");
    return std::nullopt;
  }
  X509* self = cert.get();
  // The order matters: the authority key identifier is copied from the subject key identifier,
  // which on a self-signed certificate must already be there. Signing comes last because the
  // signature covers the extensions. X509_sign returns the signature's size, so 0 is its failure.
  if (!AddExtension(self, self, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(self, self, NID_subject_key_identifier, "hash") ||
      !AddExtension(self, self, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(self, key.get(), EVP_sha256()) == 0) {
    Fail(error, "cannot sign the CA certificate");
    return std::nullopt;
  }
  return ToPem(self, key.get(), error);
}

namespace {

// A certificate for `common_name` signed by `ca`, for the extended key usage
// `usage` ("serverAuth" or "clientAuth"), with `alt_names` as its
// subjectAltName when not empty.
std::optional<CertAndKey> MakeLeafCertificate(const CertAndKey& ca, const std::string& common_name,
                                              const char* usage, const std::string& alt_names,
                                              std::string* error) {
  // These BIOs read the strings in place without copying, so `ca` must stay unchanged while they
  // are in use.
  Owned<BIO> ca_cert_bio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
  Owned<BIO> ca_key_bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  Owned<X509> ca_cert(ca_cert_bio ? PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr)
                                  : nullptr);
  Owned<EVP_PKEY> ca_key(
      ca_key_bio ? PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert || !ca_key) {
    Fail(error, "cannot read the CA certificate or key");
    return std::nullopt;
  }
  // The leaf gets a key pair of its own; the CA's key is used only for the signature.
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) {
    Fail(error, "cannot generate the key");
    return std::nullopt;
  }
  auto cert = NewCertificate(key.get(), common_name, ca_cert.get());
  if (!cert) {
    Fail(error, "cannot build the certificate");
    return std::nullopt;
  }
  X509* leaf = cert.get();
  // "keyid:always" makes the step fail when the CA has no subject key identifier;
  // MakeCertificateAuthority adds one.
  if (!AddExtension(leaf, ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(leaf, ca_cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(leaf, ca_cert.get(), NID_ext_key_usage, usage) ||
      !AddExtension(leaf, ca_cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(leaf, ca_cert.get(), NID_authority_key_identifier, "keyid:always") ||
      (!alt_names.empty() && !AddExtension(leaf, ca_cert.get(), NID_subject_alt_name, alt_names))) {
    // The names are part of the message because they come from the caller: an ip_addresses entry
    // that is no IP address makes the extension fail to parse.
    Fail(error, "cannot add the certificate's extensions (names: " + alt_names + ")");
    return std::nullopt;
  }
  if (X509_sign(leaf, ca_key.get(), EVP_sha256()) == 0) {
    Fail(error, "cannot sign the certificate");
    return std::nullopt;
  }
  return ToPem(leaf, key.get(), error);
}

}  // namespace

std::optional<CertAndKey> MakeServerCertificate(const CertAndKey& ca,
                                                const std::string& common_name,
                                                const ServerNames& names, std::string* error) {
  std::string alt_names;
  auto add_name = [&alt_names](const char* kind, const std::string& value) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += kind;
    alt_names += value;
  };
  for (const auto& dns : names.dns_names) add_name("DNS:", dns);
  for (const auto& ip : names.ip_addresses) add_name("IP:", ip);
  return MakeLeafCertificate(ca, common_name, "serverAuth", alt_names, error);
}

std::optional<CertAndKey> MakeClientCertificate(const CertAndKey& ca,
                                                const std::string& common_name,
                                                std::string* error) {
  // No alternative names: the common name is the identity the certificate carries.
  return MakeLeafCertificate(ca, common_name, "clientAuth", "", error);
}

std::optional<TestPki> MakeLocalhostPki(std::string* error) {
  auto ca = MakeCertificateAuthority("robot-agent test CA", error);
  if (!ca) {
    return std::nullopt;
  }
  // Listing the host name and both loopback addresses lets a client check the certificate
  // whichever of them it connects to.
  auto server =
      MakeServerCertificate(*ca, "localhost", {{"localhost"}, {"127.0.0.1", "::1"}}, error);
  if (!server) {
    return std::nullopt;
  }
  return TestPki{std::move(*ca), std::move(*server)};
}

bool WritePkiFiles(const std::string& dir, const TestPki& pki, std::string* error) {
  // Stops at the first failure and leaves the files already written in place. The flag is true for
  // the two private keys, which only their owner may read.
  return base::WriteTextFile(dir + "/ca.pem", pki.ca.cert_pem, false, error) &&
         base::WriteTextFile(dir + "/ca.key", pki.ca.key_pem, true, error) &&
         base::WriteTextFile(dir + "/server.pem", pki.server.cert_pem, false, error) &&
         base::WriteTextFile(dir + "/server.key", pki.server.key_pem, true, error);
}

}  // namespace robotagent::cloud
