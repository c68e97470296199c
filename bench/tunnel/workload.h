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

#include "bench/common/proc_stats.h"
#include "bench/tunnel/ping_client.h"

namespace robotagent::bench {

struct WorkloadOptions {
  std::size_t small_payload = 16;  // bytes, for the latency and rate figures
  int latency_warmup = 200;
  // Enough that p99.9 is the 5th slowest call, not the slowest.
  int latency_calls = 5000;
  std::vector<int> in_flight = {1, 16, 64};
  std::chrono::milliseconds rate_warmup{300};
  std::chrono::milliseconds rate_duration{3000};
  std::vector<std::size_t> bulk_payloads = {1 << 20, 16 << 20};
  // Each bulk figure runs for at least this long and this many calls.
  std::chrono::milliseconds bulk_duration{2000};
  int bulk_min_calls = 3;
  // The wait after the last call before the serving process's memory is
  // read as "idle after the run": long enough for its pools to settle.
  std::chrono::milliseconds settle{3000};
};

// What one measured phase cost: CPU and context switches of this process
// (the load client), of the process serving the pings and of the process
// that passes the calls on between them (the relay: robot-cloud's gateway),
// and the serving process's and the relay's memory and threads sampled
// every 200 ms during it. Server and relay figures are negative when that
// process is not known or there is none.
struct PhaseCpu {
  double wall_seconds = 0;
  double client_seconds = 0;
  double server_seconds = -1;
  long client_switches = 0;  // every thread of this process (getrusage)
  // Summed over the serving process's threads, each from the last sample
  // taken while it lived (a thread that lives less than one sampling period
  // is missed).
  long server_switches = -1;
  long server_peak_rss_kib = -1;  // highest VmRSS sampled
  int server_peak_threads = -1;   // most threads sampled
  // The relay's, counted as the server's.
  double relay_seconds = -1;
  long relay_switches = -1;
  long relay_peak_rss_kib = -1;
  int relay_peak_threads = -1;
};

struct LatencyFigures {
  int calls = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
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

// The serving process at rest and after load; absent when it is not known.
struct ServerMemory {
  std::optional<ProcessStatus> idle;  // before the first call
  std::optional<long> idle_private_kib;
  std::optional<ProcessStatus> after_rates;  // right after the last rate figure
  std::optional<ProcessStatus> after_bulk;   // right after the bulk figures
  // Idle again, WorkloadOptions::settle after the last call of the run.
  std::optional<ProcessStatus> settled;
  std::optional<long> settled_private_kib;
  // The relay's private memory, read when the server's is.
  std::optional<long> relay_idle_private_kib;
  std::optional<long> relay_settled_private_kib;
};

struct ModeFigures {
  LatencyFigures latency;
  std::vector<RateFigures> rates;
  std::vector<BulkFigures> bulks;
  ServerMemory memory;
};

// One way of serving the pings, measured by the workload.
struct Subject {
  std::string name;  // for progress lines and errors, e.g. "direct"
  PingClient* client = nullptr;
  pid_t server_pid = 0;  // the process serving the pings; 0 when unknown
  pid_t relay_pid = 0;   // the process between client and server; 0 when none
};

// Called with a subject's name (or "all") and the phase about to start.
using Progress = std::function<void(const std::string& subject, const std::string& phase)>;

// Runs every figure for every subject, phase by phase: idle memory,
// latency, each rate, each bulk size, then memory again after
// WorkloadOptions::settle. Each phase runs for every subject in turn before
// the next starts, so a change in the machine's other load falls on all of
// them alike. Every echo is compared byte for byte with what was sent. A
// subject without a server_pid has no server CPU, memory or threads.
// Figures in the order of `subjects`; nullopt and `error` (naming the
// subject) when a call fails or an echo differs. A subject's relay, when it
// has one, is measured as its server is.
std::optional<std::vector<ModeFigures>> RunWorkloads(const std::vector<Subject>& subjects,
                                                     const WorkloadOptions& options,
                                                     const Progress& progress, std::string* error);

}  // namespace robotagent::bench
