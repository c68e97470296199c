// The real robot-agent with its tunnel open to a cloud's end in this
// process: what the roles that drive the agent from the cloud's side start
// with (paced in agent mode, open-calls, mixed, cloud-cost).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench/common/children.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "tests/support/temp_dir.h"

namespace robotagent::bench {

struct AgentWithCloud {
  std::string agent_path;
  std::unique_ptr<testsupport::TempDir> dir;  // the certificates, agent.ini and agent.log
  std::unique_ptr<cloud::CloudPeer> peer;     // declared before the agent: stopped after it
  std::unique_ptr<ChildProcess> agent;
  std::shared_ptr<cloud::Tunnel> tunnel;
};

// Starts a cloud's end and the robot-agent at `agent_flag` (empty: the one
// of this build tree) against it, and waits for the tunnel; nullopt after
// an error line. Needs root (see agent_process.h).
std::optional<AgentWithCloud> StartAgentWithCloud(const std::string& agent_flag);

}  // namespace robotagent::bench
