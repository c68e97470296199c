// How tests and the benchmark run the real robot-agent against a cloud of
// their own, and read its log. The agent trusts only the system bundle
// /etc/ssl/certs/ca-certificates.crt, so it runs under `unshare -m` in a
// private mount namespace where the test's CA file is bound over that path
// (the host's file is never touched); that needs root. Header-only: the
// benchmark uses it too.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace robotagent::testsupport {

struct AgentLaunchOptions {
  std::string agent = "";   // the robot-agent executable
  std::string config = "";  // its configuration file (-c)
  // What the agent finds at the system bundle's path.
  enum class Bundle { kFile, kMissing } bundle = Bundle::kFile;
  std::string ca_file = "";  // with kFile: the PEM bound over the bundle
  // Set in a private UTS namespace as the host name when not empty.
  std::string host_name = "";
};

// The command (argv) that becomes the agent once the namespace is set up:
// the shell execs the agent, so the child's process id is the agent's.
// Prefix it (`ip netns exec NS ...`) to run the agent elsewhere.
inline std::vector<std::string> AgentLaunchCommand(const AgentLaunchOptions& options) {
  // Mounts are made private first, so the bind does not reach the host.
  // $1: "file" binds $2 over the bundle, "missing" hides the bundle's
  // folder; $3: host name ("" keeps it); $4: agent; $5: configuration.
  static constexpr char kScript[] = R"(set -e
mount --make-rprivate /
case "$1" in
  file) mount --bind "$2" /etc/ssl/certs/ca-certificates.crt ;;
  missing) mount -t tmpfs tmpfs /etc/ssl/certs ;;
esac
if [ -n "$3" ]; then printf %s "$3" > /proc/sys/kernel/hostname; fi
exec "$4" -c "$5"
)";
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m"};
  if (!options.host_name.empty()) argv.push_back("-u");
  const bool missing = options.bundle == AgentLaunchOptions::Bundle::kMissing;
  argv.insert(argv.end(), {"/bin/sh", "-c", kScript, "sh", missing ? "missing" : "file",
                           options.ca_file, options.host_name, options.agent, options.config});
  return argv;
}

// One line of the agent's log: "<count> [<LEVEL>] <message> <file>:<line>".
struct LogLine {
  int count = 0;
  std::string level;
  std::string message;
};

// The agent's own complete log lines in `text`. Lines of another format
// (gRPC's own diagnostics, which share standard error) are left out.
inline std::vector<LogLine> ParseLog(const std::string& text) {
  static const std::regex kFormat(R"(^(\d+) \[([A-Z]+)\] (.*) \S+:\d+$)");
  std::vector<LogLine> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, kFormat)) {
      lines.push_back({std::stoi(match[1]), match[2], match[3]});
    }
  }
  return lines;
}

}  // namespace robotagent::testsupport
