/*
 * Brings up a robot-cloud node and then an agent connected to it, keeping both in one
 * AgentBehindNode. StartNodeForAgent must succeed first, because the other functions use run.node
 * unchecked. ConnectAgent and DisconnectAgent then attach and detach the agent while the node
 * keeps running, and WhoEnded tells which process is gone.
 */
#include "bench/tunnel/agent_behind_node.h"

#include <iostream>

#include "bench/tunnel/agent_process.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

std::optional<AgentBehindNode> StartNodeForAgent(const Flags& flags) {
  AgentBehindNode run;
  std::string error;
  auto agent_path = FindAgent(flags.Get("agent"), &error);
  // Looked up only once the agent is found, so `error` still describes the first lookup that
  // failed.
  auto cloud_path = agent_path ? FindRobotCloud(flags.Get("robot-cloud"), &error) : std::nullopt;
  if (!agent_path || !cloud_path) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return std::nullopt;
  }
  if (std::string why = CheckCanIsolateAgent(); !why.empty()) {
    std::cerr << "tunnel_bench: " << why << "\n";
    return std::nullopt;
  }
  run.agent_path = *agent_path;
  run.robot_cloud_path = *cloud_path;
  run.dir = NewRunDir();
  if (run.dir == nullptr) return std::nullopt;
  run.node = CloudNode::Start(run.robot_cloud_path, *run.dir, &error);
  if (run.node == nullptr) {
    std::cerr << "tunnel_bench: robot-cloud did not start: " << error << "\n";
    return std::nullopt;
  }
  return run;
}

bool ConnectAgent(AgentBehindNode& run, std::chrono::milliseconds timeout, std::string* error) {
  const std::string dir = run.dir->path().string();
  run.agent = StartAgent({.agent = run.agent_path,
                          .dir = dir,
                          .ca_file = dir + "/ca.pem",
                          .cloud_port = run.node->tunnel_port()},
                         error);
  if (run.agent == nullptr) {
    *error = "robot-agent did not start: " + *error;
    return false;
  }
  // Lets the wait stop as soon as either process ends, with the reason in place of a timeout.
  auto still_running = [&run](std::string* why) {
    *why = WhoEnded(run);
    return why->empty();
  };
  auto key = run.node->AwaitOneRobot(timeout, still_running, error);
  // run.agent stays set on this failure, so DisconnectAgent can still stop the process.
  if (!key) {
    *error += "\nrobot-agent's log:\n" + AgentLogTail(dir);
    return false;
  }
  // Checked only now because the pid first belongs to unshare and the shell; a registered robot
  // shows that the agent has taken over.
  if (!ProcessRuns(run.agent->pid(), run.agent_path)) {
    // The figures would be another program's.
    *error = "process " + std::to_string(run.agent->pid()) + " is not " + run.agent_path;
    return false;
  }
  run.robot_key = *key;
  return true;
}

bool DisconnectAgent(AgentBehindNode& run, std::chrono::milliseconds timeout, std::string* error) {
  if (run.agent != nullptr) run.agent->Stop();
  // An empty pointer means "not connected": WhoEnded then doesn't report the stopped agent as
  // ended.
  run.agent.reset();
  return run.node->AwaitNoRobot(timeout, error);
}

std::string WhoEnded(AgentBehindNode& run) {
  std::string how;
  // The node is asked first, so it is the one named if both have ended.
  if (!run.node->Running(&how)) return "robot-cloud ended (" + how + ")";
  if (run.agent != nullptr && !run.agent->Running(&how)) return "robot-agent ended (" + how + ")";
  return "";
}

}  // namespace robotagent::bench
