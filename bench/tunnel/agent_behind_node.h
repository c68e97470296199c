// The product's path on one machine: the real robot-cloud (cloud_node.h)
// and the real robot-agent (agent_process.h) with its tunnel open to it, so
// that any gRPC client reaches the agent through robot-cloud's gateway.
// What the gateway role and the node's soak roles start with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/children.h"
#include "bench/common/flags.h"
#include "bench/tunnel/cloud_node.h"
#include "tests/support/temp_dir.h"

namespace robotagent::bench {

struct AgentBehindNode {
  std::string agent_path;
  std::string robot_cloud_path;
  std::unique_ptr<testsupport::TempDir> dir;  // certificates, agent.ini and both logs
  std::unique_ptr<CloudNode> node;
  std::unique_ptr<ChildProcess> agent;  // while connected
  std::string robot_key;                // the agent's key in the node's directory
};

// Finds the robot-agent (--agent) and robot-cloud (--robot-cloud) to run,
// checks that the agent can be isolated (root), makes the run's folder and
// starts the node, without an agent yet; nullopt after an error line.
std::optional<AgentBehindNode> StartNodeForAgent(const Flags& flags);

// Starts the agent against the node and waits until the node's directory
// holds it with its services read (`timeout`); sets agent and robot_key.
// False and `error` (with the tail of the agent's log) otherwise.
bool ConnectAgent(AgentBehindNode& run, std::chrono::milliseconds timeout, std::string* error);

// Stops the agent (SIGTERM, as its service manager does) and waits until
// the node's directory no longer holds it (`timeout`). False and `error`
// otherwise.
bool DisconnectAgent(AgentBehindNode& run, std::chrono::milliseconds timeout, std::string* error);

// Empty while the node and, when connected, the agent run; else which of
// them ended and how.
std::string WhoEnded(AgentBehindNode& run);

}  // namespace robotagent::bench
