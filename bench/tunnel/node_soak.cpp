/*
 * Measures one process's private memory around a soak and prints the outcome. PrivatePeak keeps
 * the maximum on a thread of its own, SettledPrivateKib waits and takes one idle reading, and
 * PrintSoakMemory turns the three values into text, with n/a for a missing one.
 */
#include "bench/tunnel/node_soak.h"

#include <algorithm>

#include "bench/common/proc_stats.h"
#include "bench/tunnel/report_parts.h"

namespace robotagent::bench {

PrivatePeak::PrivatePeak(pid_t pid) : pid_(pid) {
  Sample();
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
      // Unlocked during the read, so Stop can set stopping_ without waiting for it.
      lock.unlock();
      Sample();
      lock.lock();
    }
  });
}

long PrivatePeak::Stop() {
  {
    std::lock_guard lock(mu_);
    // The destructor calls Stop again after an explicit one; joining twice would throw.
    if (stopping_) return peak_kib_;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // After the join no other thread writes peak_kib_.
  Sample();
  return peak_kib_;
}

void PrivatePeak::Sample() {
  if (auto kib = ReadPrivateKib(pid_)) peak_kib_ = std::max(peak_kib_, *kib);
}

std::optional<long> SettledPrivateKib(pid_t pid, std::chrono::seconds settle) {
  std::this_thread::sleep_for(settle);
  return ReadPrivateKib(pid);
}

void PrintSoakMemory(const std::string& process, const SoakMemory& memory,
                     std::chrono::seconds settle, const std::string& figure, std::ostream& out) {
  auto mib = [](std::optional<long> kib) {
    return kib && *kib >= 0 ? Format("%.1f MiB", MibOf(*kib)) : std::string("n/a");
  };
  out << process << " private memory: idle " << mib(memory.idle_kib) << ", peak "
      << mib(memory.peak_kib) << ", after " << mib(memory.after_kib)
      << " (idle and after each read " << settle.count() << " s after the load)\n";
  if (!figure.empty() && memory.idle_kib && memory.after_kib) {
    out << "figure\t" << figure << "\t"
        << Format("%.3f", MibOf(*memory.after_kib - *memory.idle_kib)) << "\n";
  }
}

}  // namespace robotagent::bench
