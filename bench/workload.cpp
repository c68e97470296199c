/*
 * Drives one PingClient through load phases and turns timings, call counts and process statistics
 * into figures. RunWorkload first checks one echo byte for byte, then runs the latency, rate and
 * bulk phases one after another, so their loads do not overlap. Each phase makes its unmeasured
 * calls first, then brackets the measured ones with a CpuMeter, whose wall time is the divisor of
 * the rate and bulk figures. Errors travel as strings, empty meaning success; a failed call ends
 * the whole run with nullopt, and figures already gathered are dropped.
 */
#include "bench/workload.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

namespace robotagent::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Payload(std::size_t size) {
  // Not all zero bytes, so nothing on the way could make it cheaper.
  std::string bytes(size, '\0');
  // Seeding with the size makes the bytes repeatable: two runs with the same size send the same
  // payload.
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// CPU counters at the start of a phase; Stop turns them into a PhaseCpu.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t server_pid) : server_pid_(server_pid) {
    start_ = Clock::now();
    client_ = OwnCpuSeconds();
    client_switches_ = OwnContextSwitches();
    if (server_pid_ > 0) {
      server_ = ReadCpuSeconds(server_pid_);
      server_switches_ = ReadContextSwitches(server_pid_);
    }
  }

  PhaseCpu Stop() const {
    PhaseCpu cpu;
    cpu.wall_seconds = Seconds(Clock::now() - start_);
    cpu.client_seconds = OwnCpuSeconds() - client_;
    cpu.client_switches = OwnContextSwitches() - client_switches_;
    // A server figure needs a reading at both ends of the phase. If either is absent, the field
    // keeps its default of -1, which tells unknown from a true 0.
    if (server_) {
      if (auto now = ReadCpuSeconds(server_pid_)) cpu.server_seconds = *now - *server_;
    }
    if (server_switches_) {
      if (auto now = ReadContextSwitches(server_pid_))
        cpu.server_switches = *now - *server_switches_;
    }
    return cpu;
  }

 private:
  pid_t server_pid_;
  Clock::time_point start_;
  double client_ = 0;
  long client_switches_ = 0;
  std::optional<double> server_;
  std::optional<long> server_switches_;
};

std::optional<MemoryUse> ServerMemoryNow(pid_t server_pid) {
  return server_pid > 0 ? ReadMemoryUse(server_pid) : std::nullopt;
}

// One call whose echo must equal what was sent.
std::string CheckedPing(PingClient& client, const std::string& payload) {
  std::string echoed;
  if (std::string error = client.Ping(payload, &echoed); !error.empty()) return error;
  if (echoed != payload) return "Ping echoed " + std::to_string(echoed.size()) + " other bytes";
  return "";
}

std::optional<LatencyFigures> MeasureLatency(PingClient& client, pid_t server_pid,
                                             const WorkloadOptions& options, std::string* error) {
  const std::string payload = Payload(options.small_payload);
  std::string echoed;
  for (int i = 0; i < options.latency_warmup; ++i) {
    if (*error = client.Ping(payload, &echoed); !error->empty()) return std::nullopt;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(options.latency_calls));
  CpuMeter meter(server_pid);
  for (int i = 0; i < options.latency_calls; ++i) {
    auto start = Clock::now();
    if (*error = client.Ping(payload, &echoed); !error->empty()) return std::nullopt;
    micros.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  LatencyFigures figures;
  figures.cpu = meter.Stop();
  figures.calls = options.latency_calls;
  // With latency_calls at 0 there is no sample: the percentiles and the mean stay 0, and the
  // division by the sample count below is avoided.
  if (micros.empty()) return figures;
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  // Nearest-rank percentile: the result is a measured sample, not an interpolation. With 10
  // samples, p = 0.99 gives ceil(9.9) = rank 10, index 9, the slowest call; p = 0.50 gives rank 5,
  // index 4. The clamp keeps the rank at 1 or more before 1 is taken off.
  auto percentile = [&](double p) {
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  };
  figures.p50_us = percentile(0.50);
  figures.p99_us = percentile(0.99);
  double sum = 0;
  for (double m : micros) sum += m;
  figures.mean_us = sum / static_cast<double>(micros.size());
  return figures;
}

// `in_flight` threads call back to back; the calls that complete inside the
// measured window (after a warm-up) count.
std::optional<RateFigures> MeasureRate(PingClient& client, pid_t server_pid, int in_flight,
                                       const WorkloadOptions& options, long* peak_rss_kib,
                                       std::string* error) {
  const std::string payload = Payload(options.small_payload);
  std::atomic<bool> stop{false};
  std::atomic<long> completed{0};
  std::mutex error_mu;
  std::string first_error;  // guarded by error_mu
  std::vector<std::thread> threads;
  for (int i = 0; i < in_flight; ++i) {
    // The threads use this function's locals by reference, so a path out after this point must
    // join them first.
    threads.emplace_back([&] {
      std::string echoed;
      while (!stop.load(std::memory_order_relaxed)) {
        if (std::string e = client.Ping(payload, &echoed); !e.empty()) {
          std::lock_guard lock(error_mu);
          if (first_error.empty()) first_error = e;
          stop = true;
          return;
        }
        completed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(options.rate_warmup);
  // The threads are already running here, so the warm-up calls are left out by subtraction: 500
  // before and 6500 after count as 6000 calls.
  const long before = completed.load();
  CpuMeter meter(server_pid);
  const auto end = Clock::now() + options.rate_duration;
  // The serving process's resident size, sampled while the load runs.
  for (auto now = Clock::now(); now < end && !stop; now = Clock::now()) {
    if (auto memory = ServerMemoryNow(server_pid)) {
      *peak_rss_kib = std::max(*peak_rss_kib, memory->rss_kib);
    }
    // Samples are about 100 ms apart, and the last sleep is cut to the time left. The loop also
    // watches stop, so a failed call ends the window early.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
  }
  // Read before stop is set, so calls that finish while the threads wind down are not counted.
  const long after = completed.load();
  RateFigures figures;
  figures.cpu = meter.Stop();
  stop = true;
  // After the joins no thread can write first_error, so it is read below without the mutex.
  for (auto& t : threads) t.join();
  if (!first_error.empty()) {
    *error = first_error;
    return std::nullopt;
  }
  figures.in_flight = in_flight;
  figures.calls = after - before;
  figures.calls_per_second = static_cast<double>(figures.calls) / figures.cpu.wall_seconds;
  return figures;
}

std::optional<BulkFigures> MeasureBulk(PingClient& client, pid_t server_pid, std::size_t size,
                                       const WorkloadOptions& options, std::string* error) {
  const std::string payload = Payload(size);
  // The full comparison happens once, outside the measured span; the loop checks only the echoed
  // size, which keeps the cost of comparing large payloads out of the client's CPU figure.
  if (*error = CheckedPing(client, payload); !error->empty()) return std::nullopt;
  BulkFigures figures;
  figures.payload = size;
  std::string echoed;
  CpuMeter meter(server_pid);
  const auto start = Clock::now();
  // Both minimums must be met. With 3 calls and 2000 ms, calls of 1.5 s run three times, about 4.5
  // s in all, while calls of 1 ms go on until 2 s have passed.
  while (figures.calls < options.bulk_min_calls || Clock::now() - start < options.bulk_duration) {
    if (*error = client.Ping(payload, &echoed); !error->empty()) return std::nullopt;
    if (echoed.size() != size) {
      *error = "Ping echoed " + std::to_string(echoed.size()) + " bytes";
      return std::nullopt;
    }
    ++figures.calls;
  }
  figures.cpu = meter.Stop();
  // Each call moves the payload twice, out and back. 1000 calls of 1048576 bytes in 2 s give 2 *
  // 1048576 * 1000 / 2 / 1e6, about 1048.6 MB/s.
  figures.mb_per_second =
      2.0 * static_cast<double>(size) * figures.calls / figures.cpu.wall_seconds / 1e6;
  return figures;
}

}  // namespace

std::optional<ModeFigures> RunWorkload(PingClient& client, pid_t server_pid,
                                       const WorkloadOptions& options,
                                       const std::function<void(const std::string&)>& progress,
                                       std::string* error) {
  ModeFigures figures;
  figures.memory.idle = ServerMemoryNow(server_pid);
  // The latency and rate loops do not compare the echo with what was sent, so this call checks it
  // for them. It must follow the idle memory reading.
  if (*error = CheckedPing(client, "tunnel-bench"); !error->empty()) return std::nullopt;

  progress("latency, " + std::to_string(options.latency_calls) + " calls one at a time");
  auto latency = MeasureLatency(client, server_pid, options, error);
  if (!latency) return std::nullopt;
  figures.latency = *latency;

  for (std::size_t i = 0; i < options.in_flight.size(); ++i) {
    const int n = options.in_flight[i];
    progress("calls per second, " + std::to_string(n) + " in flight");
    const bool last = i + 1 == options.in_flight.size();
    // Starts afresh for each level, so the peak kept below belongs to the last level alone.
    long peak = 0;
    auto rate = MeasureRate(client, server_pid, n, options, &peak, error);
    if (!rate) return std::nullopt;
    figures.rates.push_back(*rate);
    if (last) {
      figures.memory.after_rates = ServerMemoryNow(server_pid);
      figures.memory.peak_sampled_rss_kib = peak;
    }
  }

  for (std::size_t size : options.bulk_payloads) {
    progress("bulk echo, " + std::to_string(size) + " bytes");
    auto bulk = MeasureBulk(client, server_pid, size, options, error);
    if (!bulk) return std::nullopt;
    figures.bulks.push_back(*bulk);
  }
  figures.memory.after_bulk = ServerMemoryNow(server_pid);
  return figures;
}

}  // namespace robotagent::bench
