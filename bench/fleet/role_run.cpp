// fleet_sim run: reads the run's options, moves into a network namespace of
// its own and hands over to the driver (driver.h).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "bench/fleet/driver.h"
#include "bench/fleet/network.h"
#include "bench/fleet/roles.h"

namespace robotagent::bench {

int RunDriver(const Flags& flags) {
  RunSettings s;
  bool numbers_ok = true;
  auto number = [&](const char* name, long fallback) {
    auto value = NumberFlag(flags, name, fallback);
    numbers_ok = numbers_ok && value.has_value();
    return value.value_or(fallback);
  };
  s.robots = number("robots", 0);
  s.pings = number("pings", s.robots);
  s.ping_in_flight = std::max(1L, number("ping-in-flight", 1));
  s.settle_seconds = number("settle-seconds", 5);
  s.restart_delay_ms = number("restart-delay-ms", 0);
  s.timeout_seconds = number("timeout-seconds", 600);
  s.robots_per_process = std::max(1L, number("robots-per-process", 1000));
  if (!numbers_ok) return 2;
  if (s.robots <= 0) {
    std::cerr << "fleet_sim run: --robots N is needed\n" << kUsage;
    return 2;
  }
  const std::string cloud = flags.Get("cloud", "robot-cloud");
  if (cloud != "robot-cloud" && cloud != "bare") {
    std::cerr << "fleet_sim run: --cloud is robot-cloud or bare\n";
    return 2;
  }
  s.bare = cloud == "bare";
  // The robot-cloud of this build tree by default.
  s.robot_cloud = flags.Get("robot-cloud", FLEET_SIM_ROBOT_CLOUD);
  s.target_host = flags.Get("target-host", "127.0.0.1");
  s.storm = flags.Get("storm", "yes") == "yes";
  s.dir = flags.Get("dir");
  if (s.dir.empty()) {
    char tmpl[] = "/tmp/fleet_sim.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::cerr << "fleet_sim: cannot make a folder in /tmp\n";
      return 1;
    }
    s.dir = tmpl;
  }
  if (!s.bare && access(s.robot_cloud.c_str(), X_OK) != 0) {
    std::cerr << "fleet_sim: no robot-cloud at " << s.robot_cloud << " (--robot-cloud PATH)\n";
    return 1;
  }
  // Before any thread: the namespace is this thread's, and children inherit it.
  if (std::string error = EnterPrivateNetwork(); !error.empty()) {
    std::cerr << "fleet_sim: " << error << "\n";
    return 1;
  }
  std::cerr << "fleet_sim: files in " << s.dir << std::endl;
  return Driver(s).Run();
}

}  // namespace robotagent::bench
