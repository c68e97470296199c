/*
 * Locates the robot-agent binary, checks the conditions for isolating it, and launches it with a
 * generated configuration and a controlled environment. StartAgent puts agent.ini and agent.log in
 * the launch folder, where AgentLogTail later finds the log. FindAgent returns a canonical path,
 * which is the form ProcessRuns needs for its comparison with /proc.
 */
#include "bench/tunnel/agent_process.h"

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tests/support/agent_launch.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace robotagent::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// This process's environment with the agent's logging set for measuring:
// no journal forwarding; the level comes from the configuration file.
std::vector<std::string> AgentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited values are dropped, not just followed by new ones, since a duplicate name would
    // leave it open which value the agent sees. SPDLOG_LEVEL is not set again below.
    if (name == "SPDLOG_SYSTEMD" || name == "SPDLOG_STDOUT" || name == "SPDLOG_LEVEL" ||
        name == "PATH") {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("SPDLOG_SYSTEMD=false");
  // The log is kept (in a file, see StartAgent) to explain a failed run;
  // the agent logs per connection, not per call.
  env.push_back("SPDLOG_STDOUT=true");
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return env;
}

}  // namespace

std::optional<std::string> FindAgent(const std::string& explicit_path, std::string* error) {
  std::error_code ec;
  fs::path path = explicit_path;
  // The robot-agent of this build tree, as CMake named it.
  if (path.empty()) path = TUNNEL_BENCH_AGENT;
  path = fs::absolute(path, ec);
  // Regular file and execute permission are both tested: a directory can pass the access check
  // too.
  if (ec || !fs::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0) {
    *error = "no robot-agent executable at " + path.string() +
             " (build the robot-agent target in this build tree, or name it with --agent PATH)";
    return std::nullopt;
  }
  // Resolves symbolic links. The kernel reports the resolved file in /proc/PID/exe, so a path
  // through a link would not compare equal in ProcessRuns.
  return fs::canonical(path, ec).string();
}

std::string CheckCanIsolateAgent() {
  // The effective user id counts here, so running under sudo passes.
  if (geteuid() != 0) {
    return "tunnel_bench all needs root: it runs robot-agent under `unshare -m` with the "
           "benchmark's CA bind-mounted over " +
           std::string(kSystemBundle) + " (run it with sudo)";
  }
  if (access(kUnshare, X_OK) != 0) return std::string(kUnshare) + " is missing (util-linux)";
  // A bind mount needs an existing target, so the bundle must be there even though its content
  // gets covered.
  if (access(kSystemBundle, F_OK) != 0) {
    return std::string(kSystemBundle) + " is missing: the CA is mounted over it (ca-certificates)";
  }
  return "";
}

std::unique_ptr<ChildProcess> StartAgent(const AgentLaunch& launch, std::string* error) {
  const std::string config = launch.dir + "/agent.ini";
  const std::string ini = "[server]\nRunMode = release\n[tunnel]\nHost = localhost:" +
                          std::to_string(launch.cloud_port) + "\n";
  // Must be written before the launch, as the command names this file.
  if (!base::WriteTextFile(config, ini, false, error)) return nullptr;
  std::vector<std::string> command = testsupport::AgentLaunchCommand(
      {.agent = launch.agent, .config = config, .ca_file = launch.ca_file});
  return ChildProcess::Start({.argv = std::move(command),
                              .env = AgentEnvironment(),
                              .cwd = launch.dir,
                              .output = testsupport::ChildOptions::Output::kFile,
                              .output_file = launch.dir + "/agent.log",
                              .end_with_parent = true},
                             error);
}

std::string AgentLogTail(const std::string& dir, std::size_t max_bytes) {
  const std::string log = base::ReadFile(dir + "/agent.log").value_or("");
  // With the default limit, a log of 5000 bytes loses its first 904 and gets "..." in front. A log
  // that can't be read gives an empty string.
  return log.size() <= max_bytes ? log : "..." + log.substr(log.size() - max_bytes);
}

bool ProcessRuns(pid_t pid, const std::string& path) {
  std::error_code ec;
  // The link can't be read once the process is gone, and that counts as false.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == fs::path(path);
}

}  // namespace robotagent::bench
