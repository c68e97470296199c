// tunnel_bench paced: one load client of "all", which starts it twice (the
// direct client, and the cloud's end with its robot-agent), or of
// "gateway" (the direct client, and a client of robot-cloud's gateway in
// front of a robot-agent). It runs each phase of the workload when told
// (SIGUSR1) after a "phase NAME" line, then hands its figures back on one
// "figures" line.
#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>

#include "bench/tunnel/agent_process.h"
#include "bench/tunnel/agent_tunnel.h"
#include "bench/tunnel/figures_text.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

int RunPaced(const Flags& flags) {
  KeepFreedMemory();
  // Blocked before any thread starts, so that every thread inherits the
  // mask and the signal waits for sigwait.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  auto mode = flags.Required("mode");
  if (!mode) return 2;
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
  if (!options) return 2;
  std::unique_ptr<PingClient> client;
  pid_t server_pid = 0;
  pid_t relay_pid = 0;
  std::optional<AgentWithCloud> run;
  if (*mode == "direct" || *mode == "gateway") {
    // A gRPC client of a gRPC server: the direct server, or robot-cloud's
    // gateway (the relay) that passes the calls on to the robot named by
    // the request metadata "robot".
    auto target = flags.Required("target");
    auto ca = flags.RequiredFile("ca");
    auto pid_given = flags.Required("server-pid");
    if (!target || !ca || !pid_given) return 2;
    auto pid = ProcessIdFlag(flags, "server-pid");
    auto relay = ProcessIdFlag(flags, "relay-pid");
    if (!pid || !relay) return 2;
    server_pid = *pid;
    CallMetadata metadata;
    if (*mode == "gateway") {
      auto robot = flags.Required("robot");
      if (!robot || *relay == 0) {
        std::cerr << "tunnel_bench: --mode gateway needs --relay-pid and --robot\n";
        return 2;
      }
      relay_pid = *relay;
      metadata.emplace_back("robot", *robot);
    }
    client = ConnectDirect(*target, *ca, metadata);
  } else if (*mode == "agent") {
    run = StartAgentWithCloud(flags.Get("agent"));
    if (!run) return 1;
    if (!ProcessRuns(run->agent->pid(), run->agent_path)) {
      // The figures would be another program's.
      std::cerr << "tunnel_bench: process " << run->agent->pid() << " is not " << run->agent_path
                << "\n";
      return 1;
    }
    server_pid = run->agent->pid();
    PrintProgress("tunnel", "robot-agent " + run->agent_path + " runs as process " +
                                std::to_string(server_pid) + ", log in " +
                                (*run->dir / "agent.log"));
    client = NewTunnelPingClient(run->tunnel, tunnel_load);
  } else {
    std::cerr << "tunnel_bench: --mode is direct, agent or gateway\n";
    return 2;
  }
  if (client == nullptr) return 1;
  auto step = [&go](const std::string&, const std::string& phase) {
    std::cout << "phase " << phase << std::endl;
    int signal = 0;
    sigwait(&go, &signal);
  };
  std::string error;
  auto figures = MeasureOne({*mode, client.get(), server_pid, relay_pid}, *options, step, &error);
  std::string how;
  if (run && !run->agent->Running(&how)) {
    error = "robot-agent ended during the run (" + how + ")";
    figures.reset();
  }
  if (!figures) {
    std::cerr << "tunnel_bench: " << error << "\n";
    if (run) {
      std::cerr << "robot-agent's log:\n" << AgentLogTail(run->dir->path().string()) << "\n";
    }
    return 1;
  }
  std::cout << "figures " << EncodeFigures(*figures) << std::endl;
  if (run) run->agent->Stop();
  return 0;
}

}  // namespace robotagent::bench
