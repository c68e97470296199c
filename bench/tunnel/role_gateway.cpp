// tunnel_bench gateway: the product's path against the direct server, phase
// by phase: a gRPC client calls robot-cloud's gateway over TLS, naming the
// robot in the request metadata "robot", and the node passes each call
// through the real robot-agent's tunnel; the same client calls the direct
// server in the same run. Each load client runs in a process of its own
// (the paced role), as in "all".
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "bench/tunnel/agent_behind_node.h"
#include "bench/tunnel/gateway_report.h"
#include "bench/tunnel/paced_loads.h"
#include "bench/tunnel/report.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

int RunGateway(const Flags& flags) {
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
  if (!options) return 2;
  if (flags.Has("request-chunk") || flags.Has("cloud-calls")) {
    std::cerr << "tunnel_bench: --request-chunk and --cloud-calls are for the tunnel's own "
                 "cloud's end, not the gateway\n";
    return 2;
  }
  WarnUnlessRelease();
  auto run = StartNodeForAgent(flags);
  if (!run) return 1;
  auto server = StartDirectServerProcess(*run->dir);
  if (!server) return 1;
  PrintProgress("gateway", "robot-cloud " + run->robot_cloud_path + " runs as process " +
                               std::to_string(run->node->pid()) + ", gateway at " +
                               run->node->gateway_target());
  std::string error;
  if (!ConnectAgent(*run, std::chrono::seconds(30), &error)) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  PrintProgress("gateway", "robot-agent " + run->agent_path + " runs as process " +
                               std::to_string(run->agent->pid()) + ", robot \"" + run->robot_key +
                               "\" in the node's directory; logs in " + run->dir->path().string());

  const std::string ca = *run->dir / "ca.pem";
  PacedLoad direct{"direct",
                   {"--mode", "direct", "--target", "localhost:" + std::to_string(server->port),
                    "--ca", ca, "--server-pid", std::to_string(server->child->pid())}};
  PacedLoad gateway{"gateway",
                    {"--mode", "gateway", "--target", run->node->gateway_target(), "--ca", ca,
                     "--server-pid", std::to_string(run->agent->pid()), "--relay-pid",
                     std::to_string(run->node->pid()), "--robot", run->robot_key}};
  const std::vector<std::string> workload = WorkloadArgs(flags);
  for (PacedLoad* load : {&direct, &gateway}) {
    load->args.insert(load->args.end(), workload.begin(), workload.end());
  }
  auto figures = RunPacedLoads({direct, gateway});
  if (std::string ended = WhoEnded(*run); !ended.empty()) {
    std::cerr << "tunnel_bench: " << ended << " during the run\nrobot-cloud's log:\n"
              << run->node->LogTail() << "\n";
    return 1;
  }
  if (!figures) return 1;

  std::cout << "\ntunnel_bench gateway (" << kBuildType << " build), robot-cloud "
            << run->robot_cloud_path << ", agent " << run->agent_path << "\n\n";
  PrintFigures("direct (gRPC server process)", (*figures)[0], std::cout);
  std::cout << "\n";
  PrintFigures("gateway (serving process: robot-agent, behind robot-cloud's gateway)",
               (*figures)[1], std::cout);
  std::cout << "\n";
  PrintGatewayComparison((*figures)[0], (*figures)[1], std::cout);
  std::cout << "\n";
  PrintGatewayFigureLines((*figures)[0], (*figures)[1], std::cout);
  run->agent->Stop();
  run->node->Stop();
  return 0;
}

}  // namespace robotagent::bench
