/*
 * Lays out measured figures as fixed-width text on a caller's stream. Small helpers turn raw
 * numbers into cells, with "n/a" for values that are unknown. PrintFigures shows one run,
 * flattening its latency, rate and bulk phases into CpuRow entries so that one loop prints the CPU
 * table. PrintComparison pairs the phases of two runs by position and judges selected ratios
 * against targets fixed in the code.
 */
#include "bench/report.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>

namespace robotagent::bench {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off, since vsnprintf keeps the last byte of the buffer for the
// terminator. The format attribute on the declaration lets the compiler check the arguments, so
// strings must be passed with c_str().
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Uses the largest unit that divides the size exactly, so no label is rounded: 65536 gives "64
// KiB", while 1536 stays "1536 B".
std::string SizeName(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// CPU microseconds per call of one side; negative when unknown.
double CpuPerCall(double seconds, double calls) {
  // 0.5 s over 10000 calls is 50 us. The -1 is a marker that Micros turns into "n/a"; a phase
  // without calls takes the same way out instead of dividing by zero.
  return seconds < 0 || calls <= 0 ? -1 : seconds * 1e6 / calls;
}

std::string PerCall(long count, double calls) {
  // A negative count means unknown, as with CPU seconds.
  return count < 0 || calls <= 0 ? "n/a" : Format("%.1f", static_cast<double>(count) / calls);
}

std::string Micros(double us) { return us < 0 ? "n/a" : Format("%.0f", us); }

std::string MemoryText(const std::optional<MemoryUse>& memory) {
  if (!memory) return "n/a";
  return Format("RSS %.1f MiB, peak (VmHWM) %.1f MiB", Mib(memory->rss_kib), Mib(memory->hwm_kib));
}

// One row per measured phase: its name, its calls and its CPU.
struct CpuRow {
  std::string phase;
  double calls;
  PhaseCpu cpu;
};

// Rows come out in the order latency, rates, bulks, each list in its own order. Call counts become
// doubles here because the per-call helpers divide by them.
std::vector<CpuRow> CpuRows(const ModeFigures& f) {
  std::vector<CpuRow> rows;
  rows.push_back({"latency (1 at a time)", static_cast<double>(f.latency.calls), f.latency.cpu});
  for (const auto& r : f.rates) {
    rows.push_back(
        {Format("rate, %d in flight", r.in_flight), static_cast<double>(r.calls), r.cpu});
  }
  for (const auto& b : f.bulks) {
    rows.push_back({"bulk " + SizeName(b.payload), static_cast<double>(b.calls), b.cpu});
  }
  return rows;
}

}  // namespace

void PrintFigures(const std::string& mode, const ModeFigures& f, std::ostream& out) {
  out << "== " << mode << " ==\n";
  out << Format("latency, %d calls one at a time: p50 %.0f us, p99 %.0f us, mean %.0f us\n",
                f.latency.calls, f.latency.p50_us, f.latency.p99_us, f.latency.mean_us);
  for (const auto& r : f.rates) {
    out << Format("%2d in flight: %8.0f calls/s\n", r.in_flight, r.calls_per_second);
  }
  for (const auto& b : f.bulks) {
    out << Format("echo %-7s: %8.1f MB/s (request + response payload, %d calls)\n",
                  SizeName(b.payload).c_str(), b.mb_per_second, b.calls);
  }
  out << "serving process memory:\n";
  out << "  idle:                 " << MemoryText(f.memory.idle) << "\n";
  out << "  after the last rate:  " << MemoryText(f.memory.after_rates);
  // The sampled peak belongs to the last rate phase, so it is printed only when that phase has a
  // memory reading.
  if (f.memory.after_rates) {
    out << Format(", highest RSS sampled during it %.1f MiB", Mib(f.memory.peak_sampled_rss_kib));
  }
  out << "\n";
  out << "  after bulk:           " << MemoryText(f.memory.after_bulk) << "\n";
  out << "per call: CPU us and context switches, load client / serving process;"
         " CPU share of one core:\n";
  for (const auto& row : CpuRows(f)) {
    const auto& c = row.cpu;
    // Shares are CPU time over wall time, relative to one core: 3 CPU seconds in 2 s of wall time
    // show as 150%. An unknown server time prints "n/a" per call and 0% as its share.
    out << Format("  %-22s %7s / %-7s us  %6s / %-6s cs  (%3.0f%% / %3.0f%%)\n", row.phase.c_str(),
                  Micros(CpuPerCall(c.client_seconds, row.calls)).c_str(),
                  Micros(CpuPerCall(c.server_seconds, row.calls)).c_str(),
                  PerCall(c.client_switches, row.calls).c_str(),
                  PerCall(c.server_switches, row.calls).c_str(),
                  100 * c.client_seconds / c.wall_seconds,
                  c.server_seconds < 0 ? 0.0 : 100 * c.server_seconds / c.wall_seconds);
  }
}

void PrintComparison(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out) {
  out << Format("%-30s %12s %12s %8s  %s\n", "figure", "direct", "tunnel", "t/d", "target");
  // Prints one figure with its tunnel/direct ratio. `met` gets the ratio, not the raw values, and
  // is asked only when `target` is not empty; rows without a target get no verdict. With 100 us
  // direct and 140 us tunnelled the ratio is 1.40, which meets "<= 1.5x".
  auto row = [&](const std::string& name, double d, double t, const std::string& target,
                 const std::function<bool(double)>& met) {
    // A direct figure of zero gives ratio 0 instead of a division by zero.
    const double ratio = d > 0 ? t / d : 0;
    std::string verdict = target.empty() ? "" : target + (met(ratio) ? "  met" : "  MISSED");
    out << Format("%-30s %12.1f %12.1f %7.2fx  %s\n", name.c_str(), d, t, ratio, verdict.c_str());
  };
  auto none = [](double) { return true; };
  row("latency p50 (us)", direct.latency.p50_us, tunnel.latency.p50_us, "<= 1.5x",
      [](double r) { return r <= 1.5; });
  row("latency p99 (us)", direct.latency.p99_us, tunnel.latency.p99_us, "", none);
  // Entries are matched by index and labelled from the direct run, so both runs must have used the
  // same settings in the same order. If one list is shorter, its end closes the table.
  for (std::size_t i = 0; i < direct.rates.size() && i < tunnel.rates.size(); ++i) {
    const int n = direct.rates[i].in_flight;
    // Only 64 in flight has a target; for other counts the empty string keeps the predicate from
    // being called.
    row(Format("calls/s, %d in flight", n), direct.rates[i].calls_per_second,
        tunnel.rates[i].calls_per_second, n == 64 ? ">= 0.5x" : "",
        [](double r) { return r >= 0.5; });
  }
  for (std::size_t i = 0; i < direct.bulks.size() && i < tunnel.bulks.size(); ++i) {
    const std::size_t size = direct.bulks[i].payload;
    // Only the 16 MiB payload (16u << 20 bytes) is judged.
    row("MB/s, echo " + SizeName(size), direct.bulks[i].mb_per_second,
        tunnel.bulks[i].mb_per_second, size == (16u << 20) ? ">= 0.6x" : "",
        [](double r) { return r >= 0.6; });
  }
  // Compares peaks (hwm_kib), not current sizes, and leaves the row out unless both runs have a
  // reading.
  auto memory_row = [&](const std::string& name, const std::optional<MemoryUse>& d,
                        const std::optional<MemoryUse>& t, bool is_idle) {
    if (!d || !t) return;
    std::string target;
    // An absolute limit on the tunnel side, independent of the ratio. It is strict: a peak of
    // 16384 KiB is exactly 16 MiB and counts as missed.
    if (is_idle) target = Mib(t->hwm_kib) < 16 ? "agent < 16 MiB  met" : "agent < 16 MiB  MISSED";
    out << Format("%-30s %12.1f %12.1f %7.2fx  %s\n", name.c_str(), Mib(d->hwm_kib),
                  Mib(t->hwm_kib), Mib(t->hwm_kib) / Mib(d->hwm_kib), target.c_str());
  };
  memory_row("serving side peak RSS idle MiB", direct.memory.idle, tunnel.memory.idle, true);
  if (!direct.rates.empty()) {
    memory_row(Format("... after %d in flight", direct.rates.back().in_flight),
               direct.memory.after_rates, tunnel.memory.after_rates, false);
  }
  memory_row("... after bulk", direct.memory.after_bulk, tunnel.memory.after_bulk, false);
  out << "(MB/s: payload bytes of request plus response per second, 1 MB = 10^6 bytes; RSS: "
         "VmHWM of the server process (direct) and the agent process (tunnel))\n";
}

}  // namespace robotagent::bench
