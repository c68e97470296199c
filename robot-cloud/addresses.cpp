/*
 * Splits address strings into host and port by hand and leaves numeric hosts to inet_pton. Both
 * checks judge the text alone: nothing is resolved, no state is kept, and malformed input gives
 * false rather than an error.
 */
#include "robot-cloud/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace robotagent::robotcloud {

namespace {

// The host part of HOST:PORT, [HOST]:PORT, [HOST] or HOST; "" when the
// brackets do not close.
std::string HostOf(const std::string& address) {
  if (address.starts_with("[")) {
    const auto close = address.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = address.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return "";
    return address.substr(1, close - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  const std::string host = HostOf(address);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // Byte 12 is the first octet of the IPv4 address inside a mapped one, 127 in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool IsHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = address.substr(colon + 1);
  // The length test must come before std::stoi, which throws on numbers too big for an int; five
  // digits always fit.
  if (port.empty() || port.size() > 5 || port.front() == '0' ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return false;
  }
  const std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
  }
  if (host.empty() || host.size() > 253) return false;
  // An IPv6 host without brackets fails here, as ':' is not an allowed character.
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace robotagent::robotcloud
