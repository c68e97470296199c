// Addresses as robot-cloud's flags and the registry give them: HOST:PORT,
// with an IPv6 host in brackets.
#pragma once

#include <string>

namespace robotagent::robotcloud {

// Whether a HOST:PORT address (or a bare host) names this machine's
// loopback: an IPv4 address in 127.0.0.0/8, ::1 (or 127.0.0.0/8 mapped into
// IPv6), or exactly the name "localhost". The host is parsed as an address,
// not matched as text: "127.example.com" is a name that resolves anywhere.
// Plaintext is served and spoken on loopback only.
bool IsLoopbackAddress(const std::string& address);

// Whether `address` is HOST:PORT and nothing else: HOST a DNS name or IPv4
// address (letters, digits, '.', '-', '_'; at most 253 bytes) or an IPv6
// address in brackets, PORT a number from 1 to 65535. gRPC takes far more
// as a target ("unix:/path", "dns://server/name", "ipv4:a,b"); a node dials
// only what passes this.
bool IsHostPort(const std::string& address);

}  // namespace robotagent::robotcloud
