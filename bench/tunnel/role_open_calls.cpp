// tunnel_bench open-calls: what calls left open cost the real robot-agent,
// for each count of calls given.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stats.h"
#include "bench/tunnel/agent_tunnel.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

// For each count, opens that many calls on the one shared tunnel, waits until the agent has caught
// up, reads its threads and memory, then cancels everything and reads the memory again. One agent
// serves all the counts in turn, so a later row also includes whatever earlier rows left behind.
int RunOpenCalls(const Flags& flags) {
  auto counts = ParseWholeList(flags.Get("counts", "100,1000,10000"), 1);
  const std::string kind = flags.Get("kind", "unary");
  if (!counts || (kind != "unary" && kind != "stream")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string method = kind == "unary"
                                 ? "/robot_ping.RobotPingService/Ping"
                                 : "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  auto run = StartAgentWithCloud(flags.Get("agent"));
  if (!run) return 1;
  auto& tunnel = run->tunnel;
  auto& agent = run->agent;
  const pid_t pid = agent->pid();
  // A Ping answered after the opens proves the agent has read every frame
  // before it: one tunnel, frames in order.
  auto settled = [&] {
    auto result =
        tunnel->UnaryCall("/robot_ping.RobotPingService/Ping", "", {}, std::chrono::seconds(60));
    // A refusal for lack of resources is an answer too: with many calls open the probe itself may
    // be turned away, and that still shows the agent has read up to it.
    return result.status.ok() || result.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  };
  if (!settled()) {
    std::cerr << "tunnel_bench: the agent does not answer\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto idle_status = ReadProcessStatus(pid);
  std::printf("open %s calls through one tunnel, robot-agent %s\n", kind.c_str(),
              run->agent_path.c_str());
  std::printf("idle: %d threads, private %.1f MiB\n", idle_status ? idle_status->threads : -1,
              Mib(ReadPrivateKib(pid)));
  std::printf("%8s %8s %8s %8s %12s %18s\n", "calls", "open", "refused", "threads", "private MiB",
              "private after MiB");
  for (long n : *counts) {
    // Holds every call until the loaded figures have been read. Nothing is sent on the calls after
    // they start.
    std::vector<std::shared_ptr<cloud::TunnelCall>> calls;
    calls.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
      auto call = tunnel->StartCall(method);
      if (call == nullptr) {
        std::cerr << "tunnel_bench: the tunnel ended while opening calls\n";
        return 1;
      }
      calls.push_back(std::move(call));
    }
    // Without this wait the figures could be read while opens were still on their way to the
    // agent.
    if (!settled()) {
      std::cerr << "tunnel_bench: the agent stopped answering with " << n << " calls open\n";
      return 1;
    }
    long refused = 0;
    for (const auto& call : calls) {
      // A zero timeout only looks at whether the call has closed already, so calls still open do
      // not hold up the count. With 1000 started and 200 refused, the row shows 800 open.
      auto end = call->WaitClose(std::chrono::milliseconds(0));
      if (end && end->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
    }
    // Read before the cancels below, while the accepted calls are still open.
    auto loaded = ReadProcessStatus(pid);
    const double loaded_private = Mib(ReadPrivateKib(pid));
    // All calls are cancelled before the first wait, so that they close side by side rather than
    // one after another.
    for (const auto& call : calls) call->Cancel();
    for (const auto& call : calls) (void)call->WaitClose(std::chrono::seconds(10));
    // Drops the handles before the pause, so that the last column and the next count start with no
    // calls held here.
    calls.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("%8ld %8ld %8ld %8d %12.1f %18.1f\n", n, n - refused, refused,
                loaded ? loaded->threads : -1, loaded_private, Mib(ReadPrivateKib(pid)));
    // Shows each row as it is finished, even when stdout is a pipe or a file and would otherwise
    // be buffered.
    std::fflush(stdout);
  }
  agent->Stop();
  return 0;
}

}  // namespace robotagent::bench
