// One connection cycle of the agent: dial the cloud, open the reverse
// tunnel, announce the robot and serve the cloud's calls until the tunnel
// ends. main runs it in a loop; the benchmark drives the real binary.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conf/config.h"
#include "cycle_observer.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/tunnel_client.h"
#include "grpc-tunnel/tunnel_server.h"

namespace robotagent {

// What an operator may tune about the tunnel, through the environment
// (the unit reads /etc/default/robot-agent):
//   ROBOT_AGENT_KEEPALIVE_SECONDS          keepalive ping interval (360)
//   ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS  wait for the ping's answer (20)
//   ROBOT_AGENT_MAX_CALLS                  calls open at once per tunnel (4096)
//   ROBOT_AGENT_MAX_REQUEST_MIB            request bytes held at once (256)
//   ROBOT_AGENT_CLIENT_CERT                the robot's client certificate
//   ROBOT_AGENT_CLIENT_KEY                 and its private key (PEM files)
// The client certificate is presented to a cloud that asks robots to prove
// who they are; a name without a "/" is a file of systemd's credentials
// directory ($CREDENTIALS_DIRECTORY, where the unit's LoadCredential= puts
// it), any other a path. Without them the robot presents no certificate.
struct TunnelSettings {
  grpctunnel::Keepalive keepalive;
  grpctunnel::TunnelLimits limits;
  // Both empty, or both set.
  std::string client_cert_file;
  std::string client_key_file;
};

// The settings from `getenv`; a value that is not a whole number in range
// keeps the default and adds a line to `problems`, and so does a client
// certificate without its key (or the reverse), which is then not used.
TunnelSettings TunnelSettingsFromEnvironment(const std::function<const char*(const char*)>& getenv,
                                             std::vector<std::string>* problems);

// The "services" metadata the robot announces: the services map (name to
// version) as a JSON object, members in key order, no white space.
std::string EncodeServices(const std::map<std::string, std::string>& services);

// Who the robot says it is, in the tunnel's opening metadata.
struct RobotIdentity {
  std::string hostname;
  std::string robotname;
};

// The serving half of a cycle, on a channel that is connected: a reverse
// tunnel server with the ping and reflection services, the identity and
// services metadata, and Serve, with the observer told when serving begins
// and ends (`host` names the cloud to it). Blocks until the tunnel ends;
// everything it makes is released on return. The agent's cycle below, and
// the fleet simulator's robots, serve through this.
grpctunnel::ServeResult ServeTunnel(const std::shared_ptr<grpc::Channel>& channel,
                                    const std::string& host, const TunnelSettings& settings,
                                    const RobotIdentity& identity, CycleObserver& observer);

// Reads the client certificate and key the settings name, and checks that
// they belong together. The error names the file and what is wrong with it;
// it never shows the key.
grpctunnel::Error LoadClientIdentity(const TunnelSettings& settings,
                                     grpctunnel::ClientIdentity* identity);

// Runs one cycle on the calling thread: TLS roots from the system bundle
// (read anew each time), the client certificate when one is set (read anew
// each time too), a dial of cfg.Tunnel->Host that waits as long as
// it takes (in steps, telling the observer; see channel_dial.h), a reverse
// tunnel server with the ping and reflection services, the identity
// metadata, and Serve. Returns the error that ended the cycle, none when the
// cloud ended the tunnel cleanly. Everything it makes is released on return.
grpctunnel::Error TunnelServer(const config::Config& cfg, const TunnelSettings& settings,
                               CycleObserver& observer);

}  // namespace robotagent
