// fleet_sim: thousands of robots, a thousand per process, against one cloud
// node, to measure what the cloud end costs per robot and how a fleet comes
// back after the cloud dies. Not a test: run it by hand (see bench/README.md,
// "fleet_sim"). This file holds the command line; each role is in a file of
// its own (roles.h).
#include <iostream>
#include <limits>
#include <map>
#include <string>

#include "bench/common/flags.h"
#include "bench/fleet/roles.h"

namespace robotagent::bench {

const char kUsage[] = R"(usage:
  fleet_sim run --robots N [--cloud robot-cloud|bare] [--robot-cloud PATH]
                [--target-host 127.0.0.1|localhost] [--pings N] [--ping-in-flight N]
                [--settle-seconds S] [--storm yes|no] [--restart-delay-ms MS]
                [--timeout-seconds S] [--robots-per-process N] [--dir DIR]
  fleet_sim robots --target HOST:PORT --ca FILE --count N [--first I] [--stack-kib K]
  fleet_sim bare-cloud --listen HOST:PORT --cert FILE --key FILE

run (as root): in a network namespace of its own, starts the cloud (robot-cloud
beside this build's bench/ folder, or the bare gRPC baseline) and N robots in
child processes of at most 1000 robots each, then measures: time until all are connected, the cloud's
memory, threads and descriptors per robot, one ping per robot through the
cloud (robot-cloud --expose), and the reconnect storm after kill -9 and a
restart of the cloud, with the connection attempts it took.
)";

std::optional<long> NumberFlag(const Flags& flags, const std::string& name, long fallback) {
  if (!flags.Has(name)) return fallback;
  const std::string text = flags.Get(name);
  auto value = ParseWhole(text, std::numeric_limits<long>::min());
  if (!value) std::cerr << "fleet_sim: --" << name << " takes a number, not " << text << "\n";
  return value;
}

namespace {

int Main(int argc, char** argv) {
  const std::map<std::string, Role> roles = {
      {"run",
       {{"robots", "cloud", "robot-cloud", "target-host", "pings", "ping-in-flight",
         "settle-seconds", "storm", "restart-delay-ms", "timeout-seconds", "dir",
         "robots-per-process"},
        &RunDriver}},
      {"robots", {{"target", "ca", "count", "first", "stack-kib"}, &RunRobots}},
      {"bare-cloud", {{"listen", "cert", "key"}, &RunBareCloud}},
  };
  return RunRole("fleet_sim", kUsage, roles, "", argc, argv);
}

}  // namespace
}  // namespace robotagent::bench

int main(int argc, char** argv) { return robotagent::bench::Main(argc, argv); }
