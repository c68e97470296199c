// The fleet simulator's network: a network namespace of its own, so that
// 10,000 loopback connections neither meet another engineer's ports nor
// need the host's settings changed, and the kernel's TCP counters of that
// namespace count the simulator's connections and nothing else.
#pragma once

#include <map>
#include <string>

namespace robotagent::bench {

// Moves this process (call it before any thread starts) into a new network
// namespace with its loopback interface up, and widens the namespace's
// ephemeral port range to 1024-65535, so one client address (127.0.0.1)
// has ports for 10,000 robots and the connections a reconnect storm leaves
// in TIME_WAIT. Children started later share the namespace. Needs root.
// Empty on success, else why not.
std::string EnterPrivateNetwork();

// The TCP counters of this namespace: "Tcp.<name>" from /proc/net/snmp
// (ActiveOpens: connect() calls that sent a SYN; PassiveOpens: SYNs taken
// by a listening socket; AttemptFails: connection attempts refused or
// given up before they were established; CurrEstab) and "TcpExt.<name>"
// from /proc/net/netstat (ListenOverflows, ListenDrops: SYNs or handshakes
// dropped because a listener's accept queue was full). Empty when
// unreadable.
std::map<std::string, long> ReadTcpCounters();

// Whether a socket of this namespace listens on TCP `port` (IPv4 or IPv6),
// from /proc/net/tcp and tcp6: how the driver learns that a server is up
// without connecting to it, which the counters above would count.
bool PortListens(int port);

}  // namespace robotagent::bench
