/*
 * Folds the logs of many robot processes into fleet totals. Update takes the new lines of each log
 * and keeps the latest value of each field per process; Number and Histogram combine those stored
 * values without touching the files, so their answers are as fresh as the last Update.
 */
#include "bench/fleet/robot_stats.h"

#include <sstream>

namespace robotagent::bench {

std::string FormatHistogram(const std::map<long, long>& robots_by_count) {
  std::string text;
  for (const auto& [n, robots] : robots_by_count) {
    text += (text.empty() ? "" : ",") + std::to_string(n) + ":" + std::to_string(robots);
  }
  return text;
}

void FleetStats::Add(const std::string& log) {
  processes_.push_back(std::make_unique<Process>(Process{LogFollower(log), {}}));
}

void FleetStats::Update() {
  for (auto& process : processes_) {
    for (const std::string& line : process->log.NewLines()) {
      if (line.rfind("stats ", 0) != 0) continue;
      std::istringstream fields(line.substr(6));
      std::string field;
      while (fields >> field) {
        const auto eq = field.find('=');
        // A newer line replaces the stored value instead of adding to it, because each report
        // carries current totals.
        if (eq != std::string::npos) process->last[field.substr(0, eq)] = field.substr(eq + 1);
      }
    }
  }
}

long FleetStats::Number(const std::string& name) const {
  long sum = 0;
  for (const auto& process : processes_) {
    auto it = process->last.find(name);
    // A process that has not reported this field yet adds nothing to the sum.
    if (it != process->last.end()) sum += std::stol(it->second);
  }
  return sum;
}

std::string FleetStats::Histogram(const std::string& name) const {
  std::map<long, long> counts;
  for (const auto& process : processes_) {
    auto it = process->last.find(name);
    if (it == process->last.end()) continue;
    std::istringstream pairs(it->second);
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
      const auto colon = pair.find(':');
      if (colon == std::string::npos) continue;
      // Equal keys add up across processes: "1:990,2:10" and "1:5" merge into "1:995,2:10".
      counts[std::stol(pair.substr(0, colon))] += std::stol(pair.substr(colon + 1));
    }
  }
  return FormatHistogram(counts);
}

}  // namespace robotagent::bench
