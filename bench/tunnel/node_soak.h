// What the node's soak roles (soak-gw-calls, soak-robot-churn) share: the
// node's private memory idle before the soak, its highest during it, and
// idle again after it, each read once the node has settled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace robotagent::bench {

// The private memory (smaps_rollup, as proc_stats.h reads it) of one
// process, sampled every 200 ms on a thread of its own from construction
// until Stop: the highest sample.
class PrivatePeak {
 public:
  explicit PrivatePeak(pid_t pid);
  PrivatePeak(const PrivatePeak&) = delete;
  PrivatePeak& operator=(const PrivatePeak&) = delete;
  ~PrivatePeak() { Stop(); }

  // Ends the sampling (idempotent); the highest sample in KiB, -1 when none
  // could be read.
  long Stop();

 private:
  void Sample();

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  long peak_kib_ = -1;     // written by the sampling thread until joined
  std::thread thread_;
};

// Private memory of `pid` in KiB after `settle` without load; nullopt when
// it cannot be read.
std::optional<long> SettledPrivateKib(pid_t pid, std::chrono::seconds settle);

// The three readings of one soak.
struct SoakMemory {
  std::optional<long> idle_kib;   // settled, before the soak
  long peak_kib = -1;             // highest sampled during it
  std::optional<long> after_kib;  // settled, after it
};

// "PROCESS private memory: idle X MiB, peak Y MiB, after Z MiB", with the
// `settle` each idle reading waited for, and,
// when `figure` is not empty, "figure<TAB>FIGURE<TAB>after minus idle".
void PrintSoakMemory(const std::string& process, const SoakMemory& memory,
                     std::chrono::seconds settle, const std::string& figure, std::ostream& out);

}  // namespace robotagent::bench
