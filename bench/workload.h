// The ping workload: every figure, measured with one PingClient, so the
// direct and the tunnelled runs take exactly the same steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/ping_client.h"
#include "bench/proc_stats.h"

namespace robotagent::bench {

struct WorkloadOptions {
  std::size_t small_payload = 16;  // bytes, for the latency and rate figures
  int latency_warmup = 200;
  int latency_calls = 2000;
  std::vector<int> in_flight = {1, 16, 64};
  std::chrono::milliseconds rate_warmup{300};
  std::chrono::milliseconds rate_duration{3000};
  std::vector<std::size_t> bulk_payloads = {1 << 20, 16 << 20};
  // Each bulk figure runs for at least this long and this many calls.
  std::chrono::milliseconds bulk_duration{2000};
  int bulk_min_calls = 3;
};

// CPU used and context switches made during one measured phase, by this process (the load client)
// and by the process serving the pings. Server figures are negative when
// that process is not known.
struct PhaseCpu {
  double wall_seconds = 0;
  double client_seconds = 0;
  double server_seconds = -1;
  long client_switches = 0;  // context switches
  long server_switches = -1;
};

struct LatencyFigures {
  int calls = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  PhaseCpu cpu;
};

struct RateFigures {
  int in_flight = 0;
  long calls = 0;
  double calls_per_second = 0;
  PhaseCpu cpu;
};

// MB/s counts the payload bytes of both directions (request data plus
// echoed data) per second of wall time; 1 MB = 10^6 bytes.
struct BulkFigures {
  std::size_t payload = 0;
  int calls = 0;
  double mb_per_second = 0;
  PhaseCpu cpu;
};

// Memory of the process serving the pings; absent when it is not known.
struct ServerMemory {
  std::optional<MemoryUse> idle;         // before the first call
  std::optional<MemoryUse> after_rates;  // right after the last rate figure
  long peak_sampled_rss_kib = 0;         // highest VmRSS seen during that figure
  std::optional<MemoryUse> after_bulk;   // after the bulk figures
};

struct ModeFigures {
  LatencyFigures latency;
  std::vector<RateFigures> rates;
  std::vector<BulkFigures> bulks;
  ServerMemory memory;
};

// Runs every figure in order: idle memory, latency, rates (memory sampled
// during the last), bulk. `server_pid` is the process that serves the pings
// (0 when unknown: no memory or server CPU). `progress` gets one line per
// phase. nullopt and `error` when a call fails.
std::optional<ModeFigures> RunWorkload(PingClient& client, pid_t server_pid,
                                       const WorkloadOptions& options,
                                       const std::function<void(const std::string&)>& progress,
                                       std::string* error);

}  // namespace robotagent::bench
