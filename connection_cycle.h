// One connection cycle of the agent: dial the cloud, open the reverse
// tunnel, announce the robot and serve the cloud's calls until the tunnel
// ends. main runs it in a loop; the benchmark drives the real binary.
#pragma once

#include "conf/config.h"
#include "cycle_observer.h"
#include "grpc-tunnel/error.h"

namespace robotagent {

// Runs one cycle on the calling thread: TLS roots from the system bundle
// (read anew each time), a dial of cfg.Tunnel->Host that waits as long as
// it takes (in steps, telling the observer; see channel_dial.h), a reverse
// tunnel server with the ping and reflection services, the identity
// metadata, and Serve. Returns the error that ended the cycle, none when the
// cloud ended the tunnel cleanly. Everything it makes is released on return.
grpctunnel::Error TunnelServer(const config::Config& cfg, CycleObserver& observer);

}  // namespace robotagent
