// What the robots' processes report: each prints a line
//   stats t=MS robots=N channels=N dial_failures=N tunnels_ended=N cycles=N
//         serving=N channels_per_robot=HISTOGRAM
// every half second (role_robots.cpp), where HISTOGRAM is "1:990,2:10": how
// many robots have made each number of channels. The driver reads the last
// line of each process's log and adds them up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/fleet/log_follower.h"

namespace robotagent::bench {

// "1:990,2:10" for {1: 990, 2: 10}.
std::string FormatHistogram(const std::map<long, long>& robots_by_count);

// The robots' processes together. Not thread-safe: one owner.
class FleetStats {
 public:
  // Follows one more process's log.
  void Add(const std::string& log);
  // Reads what the logs gained since the last call.
  void Update();
  // The sum over the processes of the last value of `name`.
  long Number(const std::string& name) const;
  // The processes' histograms `name` merged.
  std::string Histogram(const std::string& name) const;

 private:
  // One process: its log and its last "stats" line, as name=value pairs.
  struct Process {
    LogFollower log;
    std::map<std::string, std::string> last;
  };
  std::vector<std::unique_ptr<Process>> processes_;
};

}  // namespace robotagent::bench
