// tunnel_bench soak-robot-churn: what robots that come and go leave in the
// node. The real robot-agent connects to the real robot-cloud and is
// stopped again, N times (default 1,000), one after the other: each time it
// is started afresh, the node's directory holds it with its services read
// (the node has read its reflection), and once it is stopped the directory
// holds no robot. The node's private memory is read idle before, at its
// highest during, and idle again after.
#include <chrono>
#include <iostream>
#include <string>

#include "bench/common/proc_stats.h"
#include "bench/tunnel/agent_behind_node.h"
#include "bench/tunnel/node_soak.h"
#include "bench/tunnel/report_parts.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for one connect or disconnect on a busy machine.
constexpr std::chrono::seconds kStepPatience{30};

// One connect and disconnect; empty on success, else what went wrong.
std::string Churn(AgentBehindNode& run) {
  std::string error;
  if (!ConnectAgent(run, kStepPatience, &error)) return "connect: " + error;
  if (!DisconnectAgent(run, kStepPatience, &error)) return "disconnect: " + error;
  return "";
}

}  // namespace

int RunSoakRobotChurn(const Flags& flags) {
  auto robots = ParseWhole(flags.Get("robots", "1000"), 1);
  auto settle_seconds = ParseWhole(flags.Get("settle-seconds", "5"), 0);
  if (!robots || *robots > 1'000'000 || !settle_seconds || *settle_seconds > 600) {
    std::cerr << kUsage;
    return 2;
  }
  const std::chrono::seconds settle(*settle_seconds);
  WarnUnlessRelease();
  auto run = StartNodeForAgent(flags);
  if (!run) return 1;
  const pid_t node = run->node->pid();
  PrintProgress("churn", "robot-cloud runs as process " + std::to_string(node) + "; logs in " +
                             run->dir->path().string());
  // One robot first, so that what the node sets up once (its first TLS
  // connection, the pools of its reflection client) is in the idle figure.
  if (std::string failed = Churn(*run); !failed.empty()) {
    std::cerr << "tunnel_bench: the first robot: " << failed << "\n";
    return 1;
  }
  SoakMemory memory;
  PrintProgress("churn", "idle for " + std::to_string(settle.count()) + " s");
  memory.idle_kib = SettledPrivateKib(node, settle);

  PrintProgress("churn", std::to_string(*robots) + " robot connects and disconnects");
  PrivatePeak peak(node);
  const auto start = Clock::now();
  for (long i = 0; i < *robots; ++i) {
    if (std::string failed = Churn(*run); !failed.empty()) {
      std::cerr << "tunnel_bench: robot " << i + 1 << ": " << failed << "\nrobot-cloud's log:\n"
                << run->node->LogTail() << "\n";
      return 1;
    }
    if ((i + 1) % 100 == 0) {
      PrintProgress("churn", Format("%ld robots in %.0f s, robot-cloud private %.1f MiB", i + 1,
                                    std::chrono::duration<double>(Clock::now() - start).count(),
                                    MibOf(ReadPrivateKib(node).value_or(-1024))));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  memory.peak_kib = peak.Stop();
  PrintProgress("churn", "idle for " + std::to_string(settle.count()) + " s");
  memory.after_kib = SettledPrivateKib(node, settle);
  if (std::string ended = WhoEnded(*run); !ended.empty()) {
    std::cerr << "tunnel_bench: " << ended << " during the soak\n";
    return 1;
  }

  std::cout << "robot churn against robot-cloud (" << kBuildType << " build): " << *robots
            << " connects and disconnects of robot-agent in "
            << Format("%.0f s (%.0f ms each)", seconds,
                      seconds * 1000 / static_cast<double>(*robots))
            << "\n";
  PrintSoakMemory("robot-cloud", memory, settle, "soak_robot_churn_priv_mib", std::cout);
  run->node->Stop();
  return 0;
}

}  // namespace robotagent::bench
