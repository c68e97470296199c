// tunnel_bench all: every figure against a direct gRPC server and through
// the real robot-agent, phase by phase, each load client in a process of its
// own (the paced role); prints both and their comparison.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "bench/tunnel/agent_process.h"
#include "bench/tunnel/paced_loads.h"
#include "bench/tunnel/report.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

// Both serving processes run at once, each phase measured against one and
// then the other: the direct server (this program in its direct-server
// role) and the real robot-agent, whose cloud's end runs in a load client.
int RunAll(const Flags& flags) {
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
  if (!options) return 2;
  std::string error;
  auto agent_path = FindAgent(flags.Get("agent"), &error);
  if (!agent_path) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  if (std::string why = CheckCanIsolateAgent(); !why.empty()) {
    std::cerr << "tunnel_bench: " << why << "\n";
    return 1;
  }
  WarnUnlessRelease();
  auto dir = NewRunDir();
  if (dir == nullptr) return 1;
  auto server = StartDirectServerProcess(*dir);
  if (!server) return 1;

  // The two load clients, each in a process of its own: gRPC polls every
  // channel and server of a process from whichever of its threads waits, so
  // a cloud's end in the direct client's process made the direct calls
  // slower (three thread switches per call instead of one). Each runs one
  // phase when told, so the phases still alternate.
  std::vector<std::string> workload = WorkloadArgs(flags);
  PacedLoad direct{"direct",
                   {"--mode", "direct", "--target", "localhost:" + std::to_string(server->port),
                    "--ca", *dir / "ca.pem", "--server-pid", std::to_string(server->child->pid())}};
  PacedLoad tunnel{"tunnel", {"--mode", "agent", "--agent", *agent_path}};
  for (PacedLoad* load : {&direct, &tunnel}) {
    load->args.insert(load->args.end(), workload.begin(), workload.end());
  }
  auto figures = RunPacedLoads({direct, tunnel});
  if (!figures) return 1;

  std::cout << "\ntunnel_bench (" << kBuildType << " build), agent " << *agent_path << "\n\n";
  PrintFigures("direct (gRPC server process)", (*figures)[0], std::cout);
  std::cout << "\n";
  PrintFigures("tunnel (robot-agent process, cloud's end in a load process of its own)",
               (*figures)[1], std::cout);
  std::cout << "\n";
  PrintComparison((*figures)[0], (*figures)[1], std::cout);
  std::cout << "\n";
  PrintFigureLines((*figures)[0], (*figures)[1], std::cout);
  return 0;
}

}  // namespace robotagent::bench
