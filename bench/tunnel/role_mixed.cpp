// tunnel_bench mixed: the real robot-agent under a mixed load of large and
// small Pings: its peak memory, and what it keeps once the load is over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stats.h"
#include "bench/tunnel/agent_tunnel.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

// Sends Pings of widely spread sizes from a fixed set of worker threads while a sampler thread
// tracks the agent's peaks. Private memory is read idle before the load and twice after it, so
// that memory given back late can be told from memory that stays. The figures are printed even
// when Pings failed; the exit code is then 1.
int RunMixed(const Flags& flags) {
  auto calls = ParseWhole(flags.Get("calls", "3000"), 1);
  auto max_bytes = ParseWhole(flags.Get("max-bytes", "2097152"), 0);
  auto in_flight = ParseWhole(flags.Get("in-flight", "64"), 1);
  if (!calls || !max_bytes || !in_flight) {
    std::cerr << kUsage;
    return 2;
  }
  auto run = StartAgentWithCloud(flags.Get("agent"));
  if (!run) return 1;
  auto& agent = run->agent;
  const pid_t pid = agent->pid();
  auto client = NewTunnelPingClient(run->tunnel, TunnelLoad{});
  std::string probe;
  // The idle figures are read after one answered call and a pause, so what the first call sets up
  // is not counted as left by the load.
  if (std::string failed = client->Ping("warm-up", &probe); !failed.empty()) {
    std::cerr << "tunnel_bench: " << failed << "\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double private_before = Mib(ReadPrivateKib(pid));
  auto before = ReadProcessStatus(pid);

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::atomic<bool> done{false};
  // Plain variables are enough for the two peaks: only the sampler writes them, and they are read
  // after it has been joined.
  long peak_rss_kib = 0;
  int peak_threads = 0;
  std::thread sampler([&] {
    while (!done) {
      if (auto status = ReadProcessStatus(pid)) {
        peak_rss_kib = std::max(peak_rss_kib, status->rss_kib);
        peak_threads = std::max(peak_threads, status->threads);
      }
      // A peak shorter than this interval can fall between two samples.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (long w = 0; w < *in_flight; ++w) {
    workers.emplace_back([&] {
      std::string echoed;
      // The shared counter hands each call number to one worker. Every worker stops at its first
      // number past the end, so 3000 calls with 64 workers leave the counter at 3064.
      for (long i; (i = next++) < *calls;) {
        // Distinct payloads: the sizes spread over the range, the bytes
        // depend on the call.
        const auto size = static_cast<size_t>((i * 2654435761u) % (*max_bytes + 1));
        // Call 0 is empty; with the default limit call 1 carries 2654435761 % 2097153 = 1537216
        // bytes.
        std::string payload(size, static_cast<char>('a' + i % 26));
        // Marks every 4096th byte with part of the call number, the shift cycling through 0, 16
        // and 8. Calls 0 and 26 share the filler letter, but a nonempty payload of call 26 starts
        // with byte 26.
        for (size_t k = 0; k < size; k += 4096) payload[k] = static_cast<char>(i >> (k % 24));
        std::string failed = client->Ping(payload, &echoed);
        if (!failed.empty() || echoed != payload) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Set only once the workers have finished, so sampling spans the whole load.
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double private_after = Mib(ReadPrivateKib(pid));
  auto after = ReadProcessStatus(pid);
  std::printf("mixed load: %ld Pings of 0 to %ld bytes, %ld in flight, %.1f s, %ld failed\n",
              *calls, *max_bytes, *in_flight, seconds, failures.load());
  std::printf("robot-agent RSS: idle %.1f MiB, peak %.1f MiB, idle 3 s after %.1f MiB\n",
              before ? before->rss_kib / 1024.0 : -1, peak_rss_kib / 1024.0,
              after ? after->rss_kib / 1024.0 : -1);
  // Idle pool threads end after 10 s; what is left then is what stays.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  // The pauses of 3 s and 9 s make up the 12 s printed below.
  const double private_later = Mib(ReadPrivateKib(pid));
  std::printf(
      "robot-agent private memory: idle %.1f MiB, 3 s after %.1f MiB, 12 s after %.1f MiB; threads "
      "at most %d\n",
      private_before, private_after, private_later, peak_threads);
  agent->Stop();
  return failures == 0 ? 0 : 1;
}

}  // namespace robotagent::bench
