#include "robot-cloud/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace robotagent::robotcloud
