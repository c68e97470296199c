// The robot's side of the tunnel figures, built the way the agent builds
// it: a ReverseTunnelServer over a TLS TunnelService client, with the ping
// service and reflection registered, serving one tunnel after another.
#pragma once

#include <string>

#include "grpc-tunnel/error.h"

namespace robotagent::bench {

// Dials `target` trusting `ca_pem`, opens one reverse tunnel and serves the
// cloud's calls on this thread until the tunnel ends; returns why it ended
// (none for a clean end by the cloud).
grpctunnel::Error ServeOneTunnel(const std::string& target, const std::string& ca_pem);

// ServeOneTunnel again and again, a second apart, until the process is
// ended: the agent's connection cycles.
[[noreturn]] void ServeTunnelsForever(const std::string& target, const std::string& ca_pem);

}  // namespace robotagent::bench
