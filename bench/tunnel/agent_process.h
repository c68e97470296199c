// The real robot-agent binary as the benchmark's serving process, run the
// way it runs on a robot but trusting the benchmark's throwaway CA.
//
// The agent trusts only /etc/ssl/certs/ca-certificates.crt, so it runs under
// `unshare -m` in a private mount namespace where the CA file is
// bind-mounted over that path; the host's file is never touched. That needs
// root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench/common/children.h"

namespace robotagent::bench {

// The robot-agent to run: `explicit_path` when not empty, else the one of
// the benchmark's build tree. nullopt and `error` when it is not an
// executable file.
std::optional<std::string> FindAgent(const std::string& explicit_path, std::string* error);

// Empty when this process may mount in a namespace of its own; else why
// not, as a readable sentence.
std::string CheckCanIsolateAgent();

struct AgentLaunch {
  std::string agent;    // the robot-agent executable
  std::string dir;      // private folder for its configuration and output
  std::string ca_file;  // PEM bound over the system bundle in the agent's namespace
  int cloud_port = 0;   // the cloud peer listens on localhost:cloud_port
};

// Writes `dir`/agent.ini ([tunnel] Host = localhost:PORT, release log
// level) and starts the agent with it, its log (standard output and error)
// going to `dir`/agent.log. SPDLOG_SYSTEMD=false keeps the journal out.
// The returned child's pid is the agent's own once it has started (unshare
// and the shell replace themselves with it). nullptr and `error` on failure.
std::unique_ptr<ChildProcess> StartAgent(const AgentLaunch& launch, std::string* error);

// The last `max_bytes` of the agent's log in `dir`, for error messages.
std::string AgentLogTail(const std::string& dir, std::size_t max_bytes = 4096);

// True when `pid` runs the executable `path` (compares /proc/PID/exe).
bool ProcessRuns(pid_t pid, const std::string& path);

}  // namespace robotagent::bench
