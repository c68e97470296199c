/*
 * Sets up a separate network namespace and reads TCP state from the kernel's text tables under
 * /proc/net. Those tables describe the namespace the process is in, so EnterPrivateNetwork has to
 * run first for the counters and the listening check to cover the simulator alone. A failed setup
 * step comes back as text, while a table that cannot be opened simply yields no counters or no
 * listener.
 */
#include "bench/fleet/network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace robotagent::bench {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads the pairs of lines "Prefix: name name ..." / "Prefix: value value ..."
// of a /proc/net statistics file into `counters` as "Prefix.name".
void ReadPairedLines(const char* path, std::map<std::string, long>* counters) {
  std::ifstream in(path);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream n(names), v(values);
    std::string prefix, prefix_again, name;
    n >> prefix;
    v >> prefix_again;
    // Both lines of a pair must carry the same prefix; on a mismatch the pairing is lost, so
    // reading stops and keeps what was gathered.
    if (prefix.empty() || prefix != prefix_again) return;
    prefix.pop_back();  // the colon
    // Names and values match by position: "Tcp: A B" above "Tcp: 1 2" gives Tcp.A = 1 and Tcp.B =
    // 2.
    long value = 0;
    while (n >> name && v >> value) (*counters)[prefix + "." + name] = value;
  }
}

// Whether the socket table `path` (/proc/net/tcp's layout: "sl
// local_address rem_address st ...", addresses as HEX:PORT in hex) holds a
// listening socket (state 0A) on `port`.
bool TableListens(const char* path, int port) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    // The port is the hexadecimal text after the last colon: 0100007F:1F90 means port 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return Errno("unshare(CLONE_NEWNET) (needs root)");
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Errno("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  }
  // close may overwrite errno, which Errno reads below, so the value the ioctl left is carried
  // across it.
  const int saved = errno;
  close(sock);
  errno = saved;
  if (!up) return Errno("bringing the loopback interface up");
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "1024 65535\n";
  // The write is buffered, so a refusal by the kernel may only show in the stream's state once
  // close has flushed it.
  range.close();
  if (!range) return "cannot widen the ephemeral port range of the namespace";
  return "";
}

std::map<std::string, long> ReadTcpCounters() {
  std::map<std::string, long> counters;
  ReadPairedLines("/proc/net/snmp", &counters);
  ReadPairedLines("/proc/net/netstat", &counters);
  return counters;
}

bool PortListens(int port) {
  return TableListens("/proc/net/tcp", port) || TableListens("/proc/net/tcp6", port);
}

}  // namespace robotagent::bench
