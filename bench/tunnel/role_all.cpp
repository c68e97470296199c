// tunnel_bench all: every figure against a direct gRPC server and through
// the real robot-agent, phase by phase, each load client in a process of its
// own (the paced role); prints both and their comparison.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "bench/tunnel/agent_process.h"
#include "bench/tunnel/figures_text.h"
#include "bench/tunnel/report.h"
#include "bench/tunnel/roles.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tests/support/temp_dir.h"

namespace robotagent::bench {

namespace {

// The CMake build type this program was built in; the figures mean
// something in an optimised build only.
constexpr char kBuildType[] = TUNNEL_BENCH_BUILD_TYPE;

// Reads the "port N" line a child prints once it listens.
std::optional<int> ReadPort(ChildProcess& child) {
  auto line = child.ReadLine(std::chrono::seconds(20));
  if (!line || line->rfind("port ", 0) != 0) return std::nullopt;
  auto port = ParseWhole(line->substr(5), 1);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// The next step line of a paced load client ("phase ..." or "figures
// ..."), echoing whatever else it prints; nullopt when it ended or stayed
// silent for `timeout`.
std::optional<std::string> NextStep(ChildProcess& child, std::chrono::seconds timeout) {
  for (;;) {
    auto line = child.ReadLine(timeout);
    if (!line) return std::nullopt;
    if (line->rfind("phase ", 0) == 0 || line->rfind("figures ", 0) == 0) return line;
    std::cout << *line << "\n";
  }
}

}  // namespace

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
  if (std::string(kBuildType) != "Release") {
    std::cerr << "tunnel_bench: warning: this is a " << kBuildType
              << " build; measure in a Release build tree\n";
  }

  auto pki = cloud::MakeLocalhostPki(&error);
  testsupport::TempDir dir("tunnel_bench");
  if (!pki || !dir.ok() || !cloud::WritePkiFiles(dir.path().string(), *pki, &error)) {
    std::cerr << "tunnel_bench: certificates: " << error << "\n";
    return 1;
  }

  auto server = StartSelf({"direct-server", "--listen", "127.0.0.1:0", "--cert", dir / "server.pem",
                           "--key", dir / "server.key"},
                          &error);
  std::optional<int> port = server ? ReadPort(*server) : std::nullopt;
  if (!port) {
    std::cerr << "tunnel_bench: the direct server did not start. " << error << "\n";
    return 1;
  }
  PrintProgress("direct", "the direct server runs as process " + std::to_string(server->pid()));

  // The two load clients, each in a process of its own: gRPC polls every
  // channel and server of a process from whichever of its threads waits, so
  // a cloud's end in the direct client's process made the direct calls
  // slower (three thread switches per call instead of one). Each runs one
  // phase when told (SIGUSR1), so the phases still alternate.
  std::vector<std::string> workload = WorkloadArgs(flags);
  std::vector<std::string> direct_args = {"paced", "--mode", "direct"};
  direct_args.insert(direct_args.end(), {"--target", "localhost:" + std::to_string(*port)});
  direct_args.insert(direct_args.end(), {"--ca", dir / "ca.pem"});
  direct_args.insert(direct_args.end(), {"--server-pid", std::to_string(server->pid())});
  std::vector<std::string> tunnel_args = {"paced", "--mode", "agent", "--agent", *agent_path};
  direct_args.insert(direct_args.end(), workload.begin(), workload.end());
  tunnel_args.insert(tunnel_args.end(), workload.begin(), workload.end());
  struct Load {
    std::string name;
    std::unique_ptr<ChildProcess> child;
    std::optional<std::string> step;
  };
  Load loads[2] = {{"direct", StartSelf(direct_args, &error), std::nullopt},
                   {"tunnel", nullptr, std::nullopt}};
  if (loads[0].child == nullptr) {
    std::cerr << "tunnel_bench: the direct load client did not start: " << error << "\n";
    return 1;
  }
  loads[1].child = StartSelf(tunnel_args, &error);
  if (loads[1].child == nullptr) {
    std::cerr << "tunnel_bench: the tunnel load client did not start: " << error << "\n";
    return 1;
  }
  // Setting up takes up to a minute (the agent's first connection); a
  // phase at most a few, even on a slow machine.
  for (auto& load : loads) load.step = NextStep(*load.child, std::chrono::seconds(120));
  std::optional<ModeFigures> figures[2];
  for (;;) {
    bool finished = true;
    for (int i = 0; i < 2; ++i) {
      Load& load = loads[i];
      if (!load.step) {
        std::cerr << "tunnel_bench: the " << load.name << " load client failed\n";
        return 1;
      }
      if (load.step->rfind("figures ", 0) == 0) {
        figures[i] = DecodeFigures(load.step->substr(8));
        if (!figures[i]) {
          std::cerr << "tunnel_bench: unreadable figures from the " << load.name << " client\n";
          return 1;
        }
        continue;
      }
      finished = false;
      PrintProgress(load.name, load.step->substr(6));
      kill(load.child->pid(), SIGUSR1);
      load.step = NextStep(*load.child, std::chrono::seconds(900));
    }
    if (finished) break;
  }

  std::cout << "\ntunnel_bench (" << kBuildType << " build), agent " << *agent_path << "\n\n";
  PrintFigures("direct (gRPC server process)", *figures[0], std::cout);
  std::cout << "\n";
  PrintFigures("tunnel (robot-agent process, cloud's end in a load process of its own)",
               *figures[1], std::cout);
  std::cout << "\n";
  PrintComparison(*figures[0], *figures[1], std::cout);
  std::cout << "\n";
  PrintFigureLines(*figures[0], *figures[1], std::cout);
  // The load clients end on their own once they have handed over their
  // figures: the tunnel's client stops its robot-agent and removes its files.
  for (auto& load : loads) load.child->Wait(std::chrono::seconds(30));
  return 0;
}

}  // namespace robotagent::bench
