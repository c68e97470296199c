// tunnel_bench soak-gw-calls: what many small calls through robot-cloud's
// gateway leave in the node. The real robot-cloud and robot-agent run as in
// the gateway role; N Pings of a few bytes each (default 100,000), K in
// flight, go through the gateway, every echo checked; the node's private
// memory is read idle before, at its highest during, and idle again after.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench/common/proc_stats.h"
#include "bench/tunnel/agent_behind_node.h"
#include "bench/tunnel/node_soak.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Calls made before the node's idle memory is read: the client's
// connection and the node's pools for calls exist by then, so the soak's
// figure counts what the calls leave, not what the first one sets up.
constexpr long kWarmupCalls = 200;

struct CallCounts {
  long failed = 0;
  std::string first_error;
};

// Pings `first` to `end` (exclusive) through `client`, `in_flight` at a
// time, each with a payload of its own that the echo must match.
CallCounts CallMany(PingClient& client, long first, long end, int in_flight) {
  std::atomic<long> next{first};
  std::atomic<long> failed{0};
  std::mutex error_mu;
  std::string first_error;  // guarded by error_mu
  std::vector<std::thread> callers;
  for (int t = 0; t < in_flight; ++t) {
    callers.emplace_back([&] {
      std::string echoed;
      for (long i; (i = next.fetch_add(1)) < end;) {
        const std::string payload = "soak-" + std::to_string(i);
        std::string error = client.Ping(payload, &echoed);
        if (error.empty() && echoed != payload) error = "the echo of " + payload + " differs";
        if (error.empty()) continue;
        failed.fetch_add(1);
        std::lock_guard lock(error_mu);
        if (first_error.empty()) first_error = error;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  return {failed.load(), first_error};
}

}  // namespace

int RunSoakGatewayCalls(const Flags& flags) {
  auto calls = ParseWhole(flags.Get("calls", "100000"), 1);
  auto in_flight = ParseWhole(flags.Get("in-flight", "16"), 1);
  auto settle_seconds = ParseWhole(flags.Get("settle-seconds", "5"), 0);
  if (!calls || !in_flight || *in_flight > 1024 || !settle_seconds || *settle_seconds > 600) {
    std::cerr << kUsage;
    return 2;
  }
  const std::chrono::seconds settle(*settle_seconds);
  WarnUnlessRelease();
  auto run = StartNodeForAgent(flags);
  if (!run) return 1;
  std::string error;
  if (!ConnectAgent(*run, std::chrono::seconds(30), &error)) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  const pid_t node = run->node->pid();
  PrintProgress("soak", "robot-cloud runs as process " + std::to_string(node) +
                            ", robot-agent as " + std::to_string(run->agent->pid()) + "; logs in " +
                            run->dir->path().string());
  auto ca = base::ReadFile(*run->dir / "ca.pem");
  auto client =
      ca ? ConnectDirect(run->node->gateway_target(), *ca, {{"robot", run->robot_key}}) : nullptr;
  if (client == nullptr) return 1;

  CallCounts warmup = CallMany(*client, 0, kWarmupCalls, 1);
  if (warmup.failed > 0) {
    std::cerr << "tunnel_bench: warm-up call failed: " << warmup.first_error << "\n";
    return 1;
  }
  SoakMemory memory;
  SoakMemory agent_memory;
  PrintProgress("soak", "idle for " + std::to_string(settle.count()) + " s");
  memory.idle_kib = SettledPrivateKib(node, settle);
  agent_memory.idle_kib = ReadPrivateKib(run->agent->pid());

  PrintProgress("soak", std::to_string(*calls) + " calls through the gateway, " +
                            std::to_string(*in_flight) + " in flight");
  PrivatePeak peak(node);
  PrivatePeak agent_peak(run->agent->pid());
  const auto start = Clock::now();
  CallCounts soak =
      CallMany(*client, kWarmupCalls, kWarmupCalls + *calls, static_cast<int>(*in_flight));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  memory.peak_kib = peak.Stop();
  agent_memory.peak_kib = agent_peak.Stop();
  PrintProgress("soak", "idle for " + std::to_string(settle.count()) + " s");
  memory.after_kib = SettledPrivateKib(node, settle);
  agent_memory.after_kib = ReadPrivateKib(run->agent->pid());
  if (std::string ended = WhoEnded(*run); !ended.empty()) {
    std::cerr << "tunnel_bench: " << ended << " during the soak\nrobot-cloud's log:\n"
              << run->node->LogTail() << "\n";
    return 1;
  }

  std::cout << "soak through robot-cloud's gateway (" << kBuildType << " build): " << *calls
            << " Pings of a few bytes, " << *in_flight << " in flight, "
            << static_cast<long>(static_cast<double>(*calls) / seconds) << " calls/s, "
            << soak.failed << " failed"
            << (soak.failed > 0 ? " (first: " + soak.first_error + ")" : std::string()) << "\n";
  PrintSoakMemory("robot-agent", agent_memory, settle, "", std::cout);
  PrintSoakMemory("robot-cloud", memory, settle, "soak_gw_calls_priv_mib", std::cout);
  run->agent->Stop();
  run->node->Stop();
  return soak.failed == 0 ? 0 : 1;
}

}  // namespace robotagent::bench
