// fleet_sim robots: COUNT simulated robots in this process, dialling the
// cloud at --target and trusting --ca; reports on standard output every half
// second (robot_stats.h) until it is stopped.
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <absl/synchronization/mutex.h>

#include "base/fd_limit.h"
#include "base/files.h"
#include "bench/fleet/robot_stats.h"
#include "bench/fleet/roles.h"
#include "bench/fleet/simulated_fleet.h"

namespace robotagent::bench {

namespace {

// The robots' threads: Serve's receive loop and the send queue's writer
// run shallow stacks (the reflection answer is the deepest).
constexpr long kDefaultStackKib = 256;

}  // namespace

int RunRobots(const Flags& flags) {
  const auto count = NumberFlag(flags, "count", 0);
  const auto first = NumberFlag(flags, "first", 0);
  const auto stack_kib = NumberFlag(flags, "stack-kib", kDefaultStackKib);
  if (!count || !first || !stack_kib) return 2;
  const std::string target = flags.Get("target");
  auto ca = base::ReadFile(flags.Get("ca"));
  if (*count <= 0 || target.empty() || !ca) {
    std::cerr << "fleet_sim robots: --count, --target and a readable --ca are needed\n";
    return 2;
  }
  // The agent's logging stays quiet: a fleet's dial errors would be one
  // line per robot per second.
  setenv("SPDLOG_STDOUT", "false", 1);
  setenv("SPDLOG_SYSTEMD", "false", 1);
  if (!SetSmallThreadStacks(static_cast<std::size_t>(*stack_kib) * 1024)) {
    std::cerr << "fleet_sim robots: cannot set the default thread stack size\n";
    return 1;
  }
  // As in robot-cloud: no lock-order bookkeeping in Abseil's mutexes, whose
  // cost grows with the thousands of channels in this process.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Room for every robot's connection: the hard limit too when allowed.
  std::string limit_error;
  base::RaiseHardFdLimit(static_cast<rlim_t>(4 * *count + 1024), &limit_error);
  const auto limits = base::RaiseFdLimit(&limit_error);
  const std::string fds = limits ? "descriptor limit " + std::to_string(limits->soft) : limit_error;
  FleetOptions options;
  options.count = static_cast<int>(*count);
  options.first_index = static_cast<int>(*first);
  options.target = target;
  options.ca_pem = *ca;
  std::string error;
  SimulatedFleet* fleet = SimulatedFleet::Start(options, &error);
  if (fleet == nullptr) {
    std::cerr << "fleet_sim robots: " << error << "\n";
    return 1;
  }
  std::cout << "started " << fleet->size() << " robots (" << fds << ")"
            << (error.empty() ? "" : "; " + error) << std::endl;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const FleetCounters& c = fleet->counters();
    std::map<long, long> robots_by_channels;
    for (int n : fleet->ChannelsPerRobot()) ++robots_by_channels[n];
    std::cout << "stats t="
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " robots=" << fleet->size() << " channels=" << c.channels
              << " dial_failures=" << c.dial_failures << " tunnels_ended=" << c.tunnels
              << " cycles=" << c.cycles << " serving=" << c.serving
              << " channels_per_robot=" << FormatHistogram(robots_by_channels) << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace robotagent::bench
