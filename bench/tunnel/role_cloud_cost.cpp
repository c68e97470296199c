// tunnel_bench cloud-cost: the cloud's end's own CPU per call against the
// agent's: calls driven by their closes (PingLoop), so that this process
// pays for the cloud's end and not for a blocked caller thread per call in
// flight.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "bench/common/proc_stats.h"
#include "bench/tunnel/agent_tunnel.h"
#include "bench/tunnel/ping_loop.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

// Loads the agent through one PingLoop and takes two snapshots of running totals, one on each side
// of the measured span. The per-call figures are the differences between them divided by the calls
// closed in between, so start-up and draining stay out. Bad flags return 2; a failed setup, a
// failed or unclosed call, or a span in which no call closed returns 1.
int RunCloudCost(const Flags& flags) {
  auto in_flight = ParseWhole(flags.Get("in-flight", "64"), 1);
  auto measured = ParseSeconds(flags.Get("seconds", "5"));
  auto rate = ParseWhole(flags.Get("rate", "0"), 0);
  if (!in_flight || !measured || !rate) {
    std::cerr << kUsage;
    return 2;
  }
  auto run = StartAgentWithCloud(flags.Get("agent"));
  if (!run) return 1;
  const pid_t pid = run->agent->pid();
  // Adds up the counts of the agent's threads as listed at this moment; a failed read gives 0.
  auto switches = [pid] {
    long total = 0;
    if (auto now = ReadThreadSwitches(pid)) {
      for (const auto& [tid, count] : *now) total += count;
    }
    return total;
  };
  struct Snapshot {
    PingLoop::Counts counts;
    double own_cpu, agent_cpu;
    long own_switches, agent_switches;
  };
  auto loop = PingLoop::Make(run->tunnel, std::string("cloud-cost-ping!"));
  // Braced initializers run left to right, so both snapshots read their totals in the same order,
  // and the small delay between readings largely cancels out in the differences.
  auto snapshot = [&] {
    return Snapshot{loop->Now(), OwnCpuSeconds(), ReadCpuSeconds(pid).value_or(0),
                    OwnContextSwitches(), switches()};
  };
  loop->Start(static_cast<int>(*in_flight), static_cast<double>(*rate));
  // A second of load before the first snapshot keeps the ramp-up out of the figures.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Snapshot start = snapshot();
  std::this_thread::sleep_for(*measured);
  const Snapshot end = snapshot();
  // Stopped only after the second snapshot, so the drain is not measured. The totals read next
  // cover the whole run, so a failure outside the measured span also ends it with 1.
  const bool drained = loop->Stop(std::chrono::seconds(30));
  const PingLoop::Counts total = loop->Now();
  run->agent->Stop();
  if (!drained || total.failed > 0) {
    std::cerr << "tunnel_bench: " << total.failed << " calls failed"
              << (drained ? "" : ", some never closed") << "; first: " << total.first_error << "\n";
    return 1;
  }
  const double calls = static_cast<double>(end.counts.calls - start.counts.calls);
  // Everything below divides by this count.
  if (calls <= 0) {
    std::cerr << "tunnel_bench: no call closed while measuring\n";
    return 1;
  }
  // For example, 2.5 s of CPU over 50000 calls is 2.5 * 1e6 / 50000 = 50 us per call.
  const double cloud_us = (end.own_cpu - start.own_cpu) * 1e6 / calls;
  const double agent_us = (end.agent_cpu - start.agent_cpu) * 1e6 / calls;
  std::printf("cloud's end with %ld Pings in flight (%s), no thread per call; robot-agent %s\n",
              *in_flight,
              *rate > 0 ? ("at most " + std::to_string(*rate) + "/s").c_str() : "no limit",
              run->agent_path.c_str());
  std::printf("calls/s:                %.0f\n",
              calls / std::chrono::duration<double>(*measured).count());
  std::printf("CPU per call (us):      cloud's end %.1f, agent %.1f\n", cloud_us, agent_us);
  std::printf("switches per call:      cloud's end %.2f, agent %.2f\n",
              static_cast<double>(end.own_switches - start.own_switches) / calls,
              static_cast<double>(end.agent_switches - start.agent_switches) / calls);
  // The cloud's end's cost as a multiple of the agent's: 30 us against 60 us prints 0.500. An
  // agent figure of zero prints 0.000 instead of dividing by it.
  std::printf("figure\tcloud_cpu_per_call\t%.3f\n", agent_us > 0 ? cloud_us / agent_us : 0.0);
  return 0;
}

}  // namespace robotagent::bench
