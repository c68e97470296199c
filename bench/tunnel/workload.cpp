#include "bench/tunnel/workload.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace robotagent::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSamplePeriod{200};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Payload(std::size_t size) {
  // Not all zero bytes, so nothing on the way could make it cheaper.
  std::string bytes(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The serving process's threads, memory and context switches, sampled on a
// thread of its own from construction until Stop.
//
// Context switches are per thread in /proc, and the kernel forgets those of
// a thread when it ends; the sampler keeps each thread's last count, so a
// thread that ends during the phase still counts up to its last sample.
class ServerSampler {
 public:
  explicit ServerSampler(pid_t pid) : pid_(pid) {
    if (auto now = ReadThreadSwitches(pid_)) {
      at_start_ = *now;
      last_seen_ = *now;
      switches_known_ = true;
    }
    Sample();
    thread_ = std::thread([this] { Run(); });
  }

  ServerSampler(const ServerSampler&) = delete;
  ServerSampler& operator=(const ServerSampler&) = delete;
  ~ServerSampler() { Stop(); }

  // Takes a last sample and ends the sampling thread. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    Sample();
  }

  // Valid after Stop.
  long switches() const {
    if (!switches_known_) return -1;
    long total = 0;
    for (const auto& [tid, count] : last_seen_) {
      auto start = at_start_.find(tid);
      total += count - (start == at_start_.end() ? 0 : start->second);
    }
    return total;
  }
  long peak_rss_kib() const { return peak_rss_kib_; }
  int peak_threads() const { return peak_threads_; }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, kSamplePeriod, [this] { return stopping_; })) {
      lock.unlock();
      Sample();
      lock.lock();
    }
  }

  // Called by the sampling thread, and by the owner's thread only before it
  // starts and after it has been joined.
  void Sample() {
    if (switches_known_) {
      if (auto now = ReadThreadSwitches(pid_)) {
        for (const auto& [tid, count] : *now) last_seen_[tid] = count;
      }
    }
    if (auto status = ReadProcessStatus(pid_)) {
      peak_rss_kib_ = std::max(peak_rss_kib_, status->rss_kib);
      peak_threads_ = std::max(peak_threads_, status->threads);
    }
  }

  const pid_t pid_;
  // Written by whoever samples (one at a time, see Sample).
  bool switches_known_ = false;
  std::map<pid_t, long> at_start_;
  std::map<pid_t, long> last_seen_;
  long peak_rss_kib_ = -1;
  int peak_threads_ = -1;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// One other process's CPU counters over a phase: its CPU time at the start,
// and a sampler of its threads and memory.
class ProcessMeter {
 public:
  explicit ProcessMeter(pid_t pid) : pid_(pid) {
    if (pid_ > 0) {
      cpu_ = ReadCpuSeconds(pid_);
      sampler_.emplace(pid_);
    }
  }

  struct Use {
    double seconds = -1;
    long switches = -1;
    long peak_rss_kib = -1;
    int peak_threads = -1;
  };

  Use Stop() {
    Use use;
    if (cpu_) {
      if (auto now = ReadCpuSeconds(pid_)) use.seconds = *now - *cpu_;
    }
    if (sampler_) {
      sampler_->Stop();
      use.switches = sampler_->switches();
      use.peak_rss_kib = sampler_->peak_rss_kib();
      use.peak_threads = sampler_->peak_threads();
    }
    return use;
  }

 private:
  const pid_t pid_;
  std::optional<double> cpu_;
  std::optional<ServerSampler> sampler_;
};

// CPU counters at the start of a phase; Stop turns them into a PhaseCpu.
class PhaseMeter {
 public:
  PhaseMeter(pid_t server_pid, pid_t relay_pid) : server_(server_pid), relay_(relay_pid) {
    start_ = Clock::now();
    client_ = OwnCpuSeconds();
    client_switches_ = OwnContextSwitches();
  }

  PhaseCpu Stop() {
    PhaseCpu cpu;
    cpu.wall_seconds = Seconds(Clock::now() - start_);
    cpu.client_seconds = OwnCpuSeconds() - client_;
    cpu.client_switches = OwnContextSwitches() - client_switches_;
    const ProcessMeter::Use server = server_.Stop();
    cpu.server_seconds = server.seconds;
    cpu.server_switches = server.switches;
    cpu.server_peak_rss_kib = server.peak_rss_kib;
    cpu.server_peak_threads = server.peak_threads;
    const ProcessMeter::Use relay = relay_.Stop();
    cpu.relay_seconds = relay.seconds;
    cpu.relay_switches = relay.switches;
    cpu.relay_peak_rss_kib = relay.peak_rss_kib;
    cpu.relay_peak_threads = relay.peak_threads;
    return cpu;
  }

 private:
  ProcessMeter server_;
  ProcessMeter relay_;
  Clock::time_point start_;
  double client_ = 0;
  long client_switches_ = 0;
};

std::optional<ProcessStatus> ServerStatusNow(pid_t server_pid) {
  return server_pid > 0 ? ReadProcessStatus(server_pid) : std::nullopt;
}

std::optional<long> ServerPrivateNow(pid_t pid) {
  return pid > 0 ? ReadPrivateKib(pid) : std::nullopt;
}

// One call whose echo must equal what was sent, byte for byte. Empty on
// success, else what went wrong. `echoed` is scratch space, kept by the
// caller so its buffer is reused.
std::string CheckedPing(PingClient& client, const std::string& payload, std::string* echoed) {
  if (std::string error = client.Ping(payload, echoed); !error.empty()) return error;
  if (*echoed != payload) {
    return "Ping of " + std::to_string(payload.size()) + " bytes echoed " +
           std::to_string(echoed->size()) + " bytes that differ from them";
  }
  return "";
}

// Percentiles and mean of the timed calls.
LatencyFigures Summarise(const std::vector<double>& micros) {
  LatencyFigures figures;
  figures.calls = static_cast<int>(micros.size());
  if (micros.empty()) return figures;
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest value with at least p of all values at or
  // below it.
  auto percentile = [&](double p) {
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  };
  figures.p50_us = percentile(0.50);
  figures.p99_us = percentile(0.99);
  figures.p999_us = percentile(0.999);
  double sum = 0;
  for (double m : micros) sum += m;
  figures.mean_us = sum / static_cast<double>(micros.size());
  return figures;
}

// Long enough for any phase's calls on a busy machine; a stuck loop still
// ends.
constexpr std::chrono::seconds kLoopPatience{120};

// Runs `calls` calls one at a time on a loop of their own; empty on
// success, else what went wrong.
std::string RunLoop(PingLoop& loop, long calls) {
  loop.Start(1, 0, calls);
  if (!loop.Wait(kLoopPatience)) {
    return "Pings still open after " + std::to_string(kLoopPatience.count()) + " s";
  }
  PingLoop::Counts counts = loop.Now();
  return counts.failed > 0 ? counts.first_error : "";
}

std::optional<LatencyFigures> MeasureLatency(PingClient& client, const Subject& who,
                                             const WorkloadOptions& options, std::string* error) {
  const std::string payload = Payload(options.small_payload);
  if (auto warmup = client.Loop(payload)) {
    // Driven by closes: the same warm-up and timed calls, one at a time.
    if (*error = RunLoop(*warmup, options.latency_warmup); !error->empty()) return std::nullopt;
    auto timed = client.Loop(payload);
    PhaseMeter meter(who.server_pid, who.relay_pid);
    if (*error = RunLoop(*timed, options.latency_calls); !error->empty()) return std::nullopt;
    PhaseCpu cpu = meter.Stop();
    LatencyFigures figures = Summarise(timed->TakeLatencies());
    figures.cpu = cpu;
    return figures;
  }
  std::string echoed;
  for (int i = 0; i < options.latency_warmup; ++i) {
    if (*error = CheckedPing(client, payload, &echoed); !error->empty()) return std::nullopt;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(options.latency_calls));
  PhaseMeter meter(who.server_pid, who.relay_pid);
  for (int i = 0; i < options.latency_calls; ++i) {
    auto start = Clock::now();
    if (*error = client.Ping(payload, &echoed); !error->empty()) return std::nullopt;
    micros.push_back(Seconds(Clock::now() - start) * 1e6);
    // Checked outside the timed part: the comparison is not the call's.
    if (echoed != payload) {
      *error = "Ping echoed bytes that differ from those sent";
      return std::nullopt;
    }
  }
  PhaseCpu cpu = meter.Stop();
  LatencyFigures figures = Summarise(micros);
  figures.cpu = cpu;
  return figures;
}

// The same window with the calls driven by their closes (PingLoop).
std::optional<RateFigures> MeasureDrivenRate(PingLoop& loop, const Subject& who, int in_flight,
                                             const WorkloadOptions& options, std::string* error) {
  loop.Start(in_flight);
  std::this_thread::sleep_for(options.rate_warmup);
  const long before = loop.Now().calls;
  PhaseMeter meter(who.server_pid, who.relay_pid);
  const auto end = Clock::now() + options.rate_duration;
  // Bounded by the window; ends early when a call fails.
  for (auto now = Clock::now(); now < end && loop.Now().failed == 0; now = Clock::now()) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
  }
  const long after = loop.Now().calls;
  RateFigures figures;
  figures.cpu = meter.Stop();
  const bool drained = loop.Stop(kLoopPatience);
  PingLoop::Counts counts = loop.Now();
  if (counts.failed > 0 || !drained) {
    *error = counts.failed > 0 ? counts.first_error : "Pings still open after the window";
    return std::nullopt;
  }
  figures.in_flight = in_flight;
  figures.calls = after - before;
  figures.calls_per_second = static_cast<double>(figures.calls) / figures.cpu.wall_seconds;
  return figures;
}

// `in_flight` threads call back to back; the calls that complete inside the
// measured window (after a warm-up) count.
std::optional<RateFigures> MeasureRate(PingClient& client, const Subject& who, int in_flight,
                                       const WorkloadOptions& options, std::string* error) {
  const std::string payload = Payload(options.small_payload);
  if (auto loop = client.Loop(payload)) {
    return MeasureDrivenRate(*loop, who, in_flight, options, error);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> completed{0};
  std::mutex error_mu;
  std::string first_error;  // guarded by error_mu
  std::vector<std::thread> threads;
  for (int i = 0; i < in_flight; ++i) {
    threads.emplace_back([&] {
      std::string echoed;
      while (!stop.load(std::memory_order_relaxed)) {
        if (std::string e = CheckedPing(client, payload, &echoed); !e.empty()) {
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
  const long before = completed.load();
  PhaseMeter meter(who.server_pid, who.relay_pid);
  const auto end = Clock::now() + options.rate_duration;
  // Bounded by the window; ends early when a call fails.
  for (auto now = Clock::now(); now < end && !stop; now = Clock::now()) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
  }
  const long after = completed.load();
  RateFigures figures;
  figures.cpu = meter.Stop();
  stop = true;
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

std::optional<BulkFigures> MeasureBulk(PingClient& client, const Subject& who, std::size_t size,
                                       const WorkloadOptions& options, std::string* error) {
  const std::string payload = Payload(size);
  std::string echoed;
  if (*error = CheckedPing(client, payload, &echoed); !error->empty()) return std::nullopt;
  BulkFigures figures;
  figures.payload = size;
  PhaseMeter meter(who.server_pid, who.relay_pid);
  const auto start = Clock::now();
  while (figures.calls < options.bulk_min_calls || Clock::now() - start < options.bulk_duration) {
    if (*error = CheckedPing(client, payload, &echoed); !error->empty()) return std::nullopt;
    ++figures.calls;
  }
  figures.cpu = meter.Stop();
  figures.mb_per_second =
      2.0 * static_cast<double>(size) * figures.calls / figures.cpu.wall_seconds / 1e6;
  return figures;
}

}  // namespace

std::optional<std::vector<ModeFigures>> RunWorkloads(const std::vector<Subject>& subjects,
                                                     const WorkloadOptions& options,
                                                     const Progress& progress, std::string* error) {
  std::vector<ModeFigures> figures(subjects.size());
  // Runs `phase` for each subject in turn; false with `error` naming the
  // subject when one fails.
  auto each = [&](const std::string& name,
                  const std::function<std::string(const Subject&, ModeFigures&)>& phase) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (!name.empty()) progress(subjects[i].name, name);
      if (std::string e = phase(subjects[i], figures[i]); !e.empty()) {
        *error = subjects[i].name + ": " + e;
        return false;
      }
    }
    return true;
  };
  bool ok = each("", [](const Subject& s, ModeFigures& f) {
    f.memory.idle = ServerStatusNow(s.server_pid);
    f.memory.idle_private_kib = ServerPrivateNow(s.server_pid);
    f.memory.relay_idle_private_kib = ServerPrivateNow(s.relay_pid);
    std::string echoed;
    return CheckedPing(*s.client, "tunnel-bench", &echoed);
  });
  ok = ok && each("latency, " + std::to_string(options.latency_calls) + " calls one at a time",
                  [&](const Subject& s, ModeFigures& f) {
                    std::string e;
                    auto latency = MeasureLatency(*s.client, s, options, &e);
                    if (latency) f.latency = *latency;
                    return e;
                  });
  for (int n : options.in_flight) {
    ok = ok && each("calls per second, " + std::to_string(n) + " in flight",
                    [&](const Subject& s, ModeFigures& f) {
                      std::string e;
                      auto rate = MeasureRate(*s.client, s, n, options, &e);
                      if (rate) f.rates.push_back(*rate);
                      return e;
                    });
  }
  ok = ok && each("", [](const Subject& s, ModeFigures& f) {
         f.memory.after_rates = ServerStatusNow(s.server_pid);
         return std::string();
       });
  for (std::size_t size : options.bulk_payloads) {
    ok = ok && each("bulk echo, " + std::to_string(size) + " bytes",
                    [&](const Subject& s, ModeFigures& f) {
                      std::string e;
                      auto bulk = MeasureBulk(*s.client, s, size, options, &e);
                      if (bulk) f.bulks.push_back(*bulk);
                      return e;
                    });
  }
  if (!ok) return std::nullopt;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    figures[i].memory.after_bulk = ServerStatusNow(subjects[i].server_pid);
  }

  progress("all", "idle again for " + std::to_string(options.settle.count()) + " ms");
  std::this_thread::sleep_for(options.settle);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    figures[i].memory.settled = ServerStatusNow(subjects[i].server_pid);
    figures[i].memory.settled_private_kib = ServerPrivateNow(subjects[i].server_pid);
    figures[i].memory.relay_settled_private_kib = ServerPrivateNow(subjects[i].relay_pid);
  }
  return figures;
}

}  // namespace robotagent::bench
