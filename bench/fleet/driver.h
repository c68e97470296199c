// fleet_sim run: the driver. It starts the cloud and the robots' processes
// (this program in its robots role) and measures: the time until every robot
// is connected, the cloud's memory, threads and descriptors per robot, one
// ping per robot through robot-cloud --expose, and the reconnect storm after
// kill -9 and a restart of the cloud. It prints its report at the end.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "bench/fleet/robot_stats.h"

namespace robotagent::bench {

// What the run's options ask for (see the usage).
struct RunSettings {
  long robots = 0;
  bool bare = false;
  std::string robot_cloud;
  std::string target_host;
  std::string dir;
  long pings = 0;
  long ping_in_flight = 1;
  long settle_seconds = 5;
  bool storm = true;
  long restart_delay_ms = 0;
  long timeout_seconds = 600;
  // One process holds this many robots at most: every robot's gRPC client
  // polls in the same process, and past a few thousand channels gRPC's
  // pollers spend their time waking each other instead of handshaking.
  long robots_per_process = 1000;
};

class CloudView;

// Runs one fleet against one cloud, from the thread that lives longest (the
// children end with it). Not thread-safe: one owner.
class Driver {
 public:
  explicit Driver(RunSettings settings);
  ~Driver();

  // Everything, in a network namespace the caller has entered; the exit
  // status: 0 when every robot connected.
  int Run();

 private:
  // Starts the cloud (again) and waits until it listens.
  bool StartCloud(std::string* error);
  // Waits until `want` robots have connected to the cloud; false on timeout.
  bool WaitForRobots(long want, std::chrono::steady_clock::time_point deadline);
  void UpdateRobotStats() { robot_stats_.Update(); }
  void Pings();
  void Storm();
  // CPU seconds the cloud and the robots' processes have used so far.
  double CloudCpuSeconds() const;
  double RobotsCpuSeconds() const;
  // One report line: the CPU the cloud and the robots spent in a phase, in
  // all and per robot of the fleet.
  std::string CpuLine(const std::string& phase, double cloud_seconds, double robots_seconds) const;

  const RunSettings s_;
  std::string ca_file_, cert_file_, key_file_;
  int cloud_runs_ = 0;
  std::unique_ptr<ChildProcess> cloud_;
  std::string cloud_log_;            // the running cloud's output
  std::unique_ptr<CloudView> view_;  // what the running cloud holds
  std::vector<std::unique_ptr<ChildProcess>> robots_;
  FleetStats robot_stats_;
  std::ostringstream report_;
};

}  // namespace robotagent::bench
