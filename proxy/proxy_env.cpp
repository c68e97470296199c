#include "proxy/proxy_env.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grpc-tunnel/grpc_log_line.h"

namespace robotagent::proxy {
namespace {

constexpr char kMasked[] = "****";
// gRPC's order: the first of these that is set applies.
constexpr const char* kProxyVariables[] = {"grpc_proxy", "https_proxy", "http_proxy"};
constexpr const char* kExemptVariables[] = {"no_grpc_proxy", "no_proxy"};

// The parts of "scheme://userinfo@host:port/..." the mask cares about.
struct ProxyUrl {
  std::size_t userinfoStart = 0;  // offsets into the value
  std::size_t userinfoEnd = 0;    // == userinfoStart: no userinfo
  std::string user;               // as written
  std::string password;           // as written
  bool hasPassword = false;       // "user:password" rather than a bare "token"
};

ProxyUrl ParseProxyUrl(std::string_view value) {
  ProxyUrl url;
  const std::size_t scheme = value.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(value.find_first_of("/?#", start), value.size());
  const std::size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return url;
  url.userinfoStart = start;
  url.userinfoEnd = start + at;
  const std::string_view userinfo = value.substr(start, at);
  const std::size_t colon = userinfo.find(':');
  url.hasPassword = colon != std::string_view::npos;
  url.user = std::string(userinfo.substr(0, colon));
  if (url.hasPassword) url.password = std::string(userinfo.substr(colon + 1));
  return url;
}

// The value with the password (or a bare token) replaced by the mask.
std::string MaskedUrl(std::string_view value) {
  const ProxyUrl url = ParseProxyUrl(value);
  if (url.userinfoEnd == url.userinfoStart) return std::string(value);
  const std::string userinfo = url.hasPassword ? url.user + ":" + kMasked : kMasked;
  return std::string(value.substr(0, url.userinfoStart)) + userinfo +
         std::string(value.substr(url.userinfoEnd));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Bytes as gRPC's hex dumps print them: "63 6d 39".
std::string HexDump(std::string_view bytes) {
  std::string out;
  char byte[4];
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(byte, sizeof byte, "%02x", c);
    out += byte;
  }
  return out;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+/=-._~", c) != nullptr;
}

// Masks the credentials that follow each "Proxy-Authorization" (any letter
// case), after the separator and the scheme word ("Basic").
void MaskAuthorizationHeaders(std::string& text) {
  static constexpr std::string_view kHeader = "proxy-authorization";
  std::size_t from = 0;
  for (;;) {
    auto it = std::search(
        text.begin() + static_cast<long>(from), text.end(), kHeader.begin(), kHeader.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (it == text.end()) return;
    std::size_t i = static_cast<std::size_t>(it - text.begin()) + kHeader.size();
    while (i < text.size() && (text[i] == ':' || text[i] == ' ')) ++i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = i;
    while (end < text.size() && IsTokenChar(text[end])) ++end;
    if (end > i) text.replace(i, end - i, kMasked);
    from = i;
  }
}

// Masks the password of every "scheme://user:password@host" in the text.
void MaskUrlPasswords(std::string& text) {
  std::size_t from = 0;
  for (std::size_t scheme; (scheme = text.find("://", from)) != std::string::npos;) {
    const std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?# \t\r\n'\"<>,;{}[]()", start);
    if (end == std::string::npos) end = text.size();
    const std::size_t at = text.rfind('@', end);
    from = start;
    if (at == std::string::npos || at < start) continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, kMasked);
  }
}

void ReplaceAll(std::string& text, const std::string& secret) {
  for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
    text.replace(at, secret.size(), kMasked);
    at += sizeof kMasked - 1;
  }
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// gRPC's default log line, with the message masked.
void LogMasked(gpr_log_func_args* args) {
  WriteAll(STDERR_FILENO,
           grpctunnel::GrpcLogLine(
               *args, ProcessCredentialMask().Mask(args->message == nullptr ? "" : args->message)));
}

}  // namespace

ProxySetting ReadProxySetting(const Getenv& getenv) {
  ProxySetting setting;
  for (const char* name : kProxyVariables) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    if (*value != '\0') {
      setting.variable = name;
      setting.url = MaskedUrl(value);
    }
    break;
  }
  for (const char* name : kExemptVariables) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    setting.exemptVariable = name;
    setting.exemptHosts = value;
    break;
  }
  return setting;
}

CredentialMask::CredentialMask(const Getenv& getenv) {
  for (const char* name : kProxyVariables) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    const ProxyUrl url = ParseProxyUrl(value);
    if (url.userinfoEnd == url.userinfoStart) continue;
    const std::string userinfo(
        std::string_view(value).substr(url.userinfoStart, url.userinfoEnd - url.userinfoStart));
    std::vector<std::string> found;
    if (url.hasPassword) {
      found = {url.password, PercentDecode(url.password)};
    } else {
      found = {userinfo, PercentDecode(userinfo)};
    }
    for (const std::string& credentials : {PercentDecode(userinfo), userinfo}) {
      found.push_back(Base64(credentials));
      found.push_back(HexDump(Base64(credentials)));
    }
    for (std::string& secret : found) {
      if (!secret.empty() &&
          std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
        secrets_.push_back(std::move(secret));
      }
    }
  }
  // A secret that holds another is replaced first, whole.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string CredentialMask::Mask(std::string_view text) const {
  std::string masked(text);
  for (const std::string& secret : secrets_) ReplaceAll(masked, secret);
  MaskAuthorizationHeaders(masked);
  MaskUrlPasswords(masked);
  return masked;
}

const CredentialMask& ProcessCredentialMask() {
  static const CredentialMask mask([](const char* name) { return std::getenv(name); });
  return mask;
}

void MaskCredentialsInGrpcDiagnostics() {
  (void)ProcessCredentialMask();  // read the environment now, on one thread
  gpr_set_log_function(LogMasked);
}

}  // namespace robotagent::proxy
