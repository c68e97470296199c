/*
 * Turns measured figures into text: a listing of one run, a table that sets the direct run against
 * the tunnelled one, and tab-separated lines for scripts. Each printer only reads the ModeFigures
 * it is given and writes to the stream. Figures that were not measured arrive as empty optionals
 * or negative numbers, and the helpers here and in report_parts turn them into "n/a" or drop the
 * row. The table pairs phases by position, so both runs need the same phases in the same order,
 * whereas the script lines look phases up by load or size.
 */
#include "bench/tunnel/report.h"

#include <functional>
#include <optional>
#include <vector>

#include "bench/tunnel/report_parts.h"

namespace robotagent::bench {
namespace {

double Mib(long kib) { return MibOf(kib); }

std::string StatusText(const std::optional<ProcessStatus>& status) {
  if (!status) return "n/a";
  return Format("RSS %.1f MiB, peak (VmHWM) %.1f MiB, %d threads", Mib(status->rss_kib),
                Mib(status->hwm_kib), status->threads);
}

// Brings its own leading comma, so an unread value leaves nothing behind on the line it is
// appended to.
std::string PrivateText(const std::optional<long>& kib) {
  return kib ? Format(", private %.1f MiB", Mib(*kib)) : "";
}

}  // namespace

void PrintFigures(const std::string& mode, const ModeFigures& f, std::ostream& out) {
  out << "== " << mode << " ==\n";
  out << Format(
      "latency, %d calls one at a time: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, mean %.0f us\n",
      f.latency.calls, f.latency.p50_us, f.latency.p99_us, f.latency.p999_us, f.latency.mean_us);
  for (const auto& r : f.rates) {
    out << Format("%2d in flight: %8.0f calls/s\n", r.in_flight, r.calls_per_second);
  }
  for (const auto& b : f.bulks) {
    // Format takes C variadic arguments, so a std::string has to go in as c_str(); the temporary
    // lives until the statement ends.
    out << Format("echo %-7s: %8.1f MB/s (request + response payload, %d calls)\n",
                  SizeName(b.payload).c_str(), b.mb_per_second, b.calls);
  }
  out << "serving process:\n";
  out << "  idle:                " << StatusText(f.memory.idle)
      << PrivateText(f.memory.idle_private_kib) << "\n";
  for (const auto& r : f.rates) {
    // A negative peak means that no sample of the serving process was taken during this phase.
    if (r.cpu.server_peak_rss_kib < 0) continue;
    out << Format("  during %2d in flight: highest RSS sampled %.1f MiB, most threads %d\n",
                  r.in_flight, Mib(r.cpu.server_peak_rss_kib), r.cpu.server_peak_threads);
  }
  out << "  after the rates:     " << StatusText(f.memory.after_rates) << "\n";
  out << "  after bulk:          " << StatusText(f.memory.after_bulk) << "\n";
  out << "  idle after the run:  " << StatusText(f.memory.settled)
      << PrivateText(f.memory.settled_private_kib) << "\n";
  out << "per call: CPU us and context switches, load client / serving process;"
         " CPU share of one core:\n";
  // The share is CPU seconds over wall seconds: 0.5 s of CPU in a 2 s phase prints 25%. It can
  // pass 100%, since the threads of a process may run on several cores at once. Without a server
  // reading the per-call columns say n/a and the share prints as 0%.
  for (const auto& row : CpuRows(f)) {
    const auto& c = row.cpu;
    out << Format("  %-22s %7s / %-7s us  %6s / %-6s cs  (%3.0f%% / %3.0f%%)\n", row.phase.c_str(),
                  OrNa(CpuPerCall(c.client_seconds, row.calls), "%.0f").c_str(),
                  OrNa(CpuPerCall(c.server_seconds, row.calls), "%.0f").c_str(),
                  OrNa(SwitchesPerCall(c.client_switches, row.calls), "%.1f").c_str(),
                  OrNa(SwitchesPerCall(c.server_switches, row.calls), "%.1f").c_str(),
                  100 * c.client_seconds / c.wall_seconds,
                  c.server_seconds < 0 ? 0.0 : 100 * c.server_seconds / c.wall_seconds);
  }
}

// Writes three tables: figures with ratios and targets, per-call costs of both processes, then
// memory and threads of the serving process. The first two show tunnel over direct; the last shows
// the difference, agent minus direct.
void PrintComparison(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out) {
  out << Format("%-34s %10s %10s %8s  %s\n", "figure", "direct", "tunnel", "t/d", "target");
  // An empty target leaves the verdict blank and `met` uncalled. Otherwise the unrounded ratio
  // decides: latencies of 200 us direct and 280 us tunnelled give 1.40x, which meets "<= 1.5x",
  // while a ratio of 1.504 prints as 1.50x and is still MISSED.
  auto row = [&](const std::string& name, double d, double t, const std::string& target,
                 const std::function<bool(double)>& met) {
    const double ratio = d > 0 ? t / d : 0;
    std::string verdict = target.empty() ? "" : target + (met(ratio) ? "  met" : "  MISSED");
    out << Format("%-34s %10.1f %10.1f %7.2fx  %s\n", name.c_str(), d, t, ratio, verdict.c_str());
  };
  auto none = [](double) { return true; };
  row("latency p50 (us)", direct.latency.p50_us, tunnel.latency.p50_us, "<= 1.5x",
      [](double r) { return r <= 1.5; });
  row("latency p99 (us)", direct.latency.p99_us, tunnel.latency.p99_us, "", none);
  row("latency p99.9 (us)", direct.latency.p999_us, tunnel.latency.p999_us, "", none);
  // Pairs the runs by index and stops at the shorter list; the label comes from the direct run
  // alone, so a different order of loads would compare unlike phases under one name.
  for (std::size_t i = 0; i < direct.rates.size() && i < tunnel.rates.size(); ++i) {
    const int n = direct.rates[i].in_flight;
    // Higher is better here, so the bound is a lower one: 10000 calls/s direct and 6000 tunnelled
    // give 0.60x, which is met. The predicate is passed for every load, but the empty target keeps
    // it unused except at kLoadInFlight.
    row(Format("calls/s, %d in flight", n), direct.rates[i].calls_per_second,
        tunnel.rates[i].calls_per_second, n == kLoadInFlight ? ">= 0.5x" : "",
        [](double r) { return r >= 0.5; });
  }
  for (std::size_t i = 0; i < direct.bulks.size() && i < tunnel.bulks.size(); ++i) {
    const std::size_t size = direct.bulks[i].payload;
    // Only the 16 MiB echo has a target; other sizes are printed for information.
    row("MB/s, echo " + SizeName(size), direct.bulks[i].mb_per_second,
        tunnel.bulks[i].mb_per_second, size == 16 * kMiB ? ">= 0.6x" : "",
        [](double r) { return r >= 0.6; });
  }

  out << "\n";
  out << Format("%-24s %-23s %-23s %s\n", "per call", "serving process CPU us",
                "load client CPU us", "serving process cs");
  out << Format("%-24s %7s %7s %7s  %7s %7s %7s  %7s %7s\n", "", "direct", "tunnel", "t/d",
                "direct", "tunnel", "t/d", "direct", "tunnel");
  const auto direct_rows = CpuRows(direct);
  const auto tunnel_rows = CpuRows(tunnel);
  // CpuRows lists latency, rates and bulks in that order, so equal indexes mean the same phase
  // only when both runs had the same number of loads.
  for (std::size_t i = 0; i < direct_rows.size() && i < tunnel_rows.size(); ++i) {
    const auto& d = direct_rows[i];
    const auto& t = tunnel_rows[i];
    const double ds = CpuPerCall(d.cpu.server_seconds, d.calls);
    const double ts = CpuPerCall(t.cpu.server_seconds, t.calls);
    const double dc = CpuPerCall(d.cpu.client_seconds, d.calls);
    const double tc = CpuPerCall(t.cpu.client_seconds, t.calls);
    // CpuPerCall gives -1 for a missing figure. Demanding a > 0 and b >= 0 keeps that marker, and
    // a division by zero, out of the ratio: 40 us against 60 us gives 1.50x, 40 against -1 gives
    // n/a.
    auto ratio = [](double a, double b) {
      return a > 0 && b >= 0 ? Format("%.2fx", b / a) : "n/a";
    };
    out << Format("%-24s %7s %7s %7s  %7s %7s %7s  %7s %7s\n", d.phase.c_str(),
                  OrNa(ds, "%.0f").c_str(), OrNa(ts, "%.0f").c_str(), ratio(ds, ts).c_str(),
                  OrNa(dc, "%.0f").c_str(), OrNa(tc, "%.0f").c_str(), ratio(dc, tc).c_str(),
                  OrNa(SwitchesPerCall(d.cpu.server_switches, d.calls), "%.1f").c_str(),
                  OrNa(SwitchesPerCall(t.cpu.server_switches, t.calls), "%.1f").c_str());
  }

  out << "\n";
  out << Format("%-42s %10s %10s %8s  %s\n", "serving process", "direct", "agent", "a-d", "target");
  // One missing side drops the whole row, as a difference needs both. The sign is always printed:
  // 12.0 direct and 9.5 for the agent end in -2.5.
  auto memory_row = [&](const std::string& name, std::optional<double> d, std::optional<double> t,
                        const std::string& target) {
    if (!d || !t) return;
    out << Format("%-42s %10.1f %10.1f %+8.1f  %s\n", name.c_str(), *d, *t, *t - *d,
                  target.c_str());
  };
  auto thread_row = [&](const std::string& name, std::optional<int> d, std::optional<int> t) {
    if (!d || !t) return;
    out << Format("%-42s %10d %10d %+8d\n", name.c_str(), *d, *t, *t - *d);
  };
  auto rss = [](const std::optional<ProcessStatus>& s) -> std::optional<double> {
    return s ? std::optional<double>(Mib(s->rss_kib)) : std::nullopt;
  };
  auto threads = [](const std::optional<ProcessStatus>& s) -> std::optional<int> {
    return s ? std::optional<int>(s->threads) : std::nullopt;
  };
  auto mib = [](const std::optional<long>& kib) -> std::optional<double> {
    return kib ? std::optional<double>(Mib(*kib)) : std::nullopt;
  };
  memory_row("RSS idle (MiB)", rss(direct.memory.idle), rss(tunnel.memory.idle), "");
  // This target is an absolute limit on the agent's own peak, not a ratio, so the verdict is
  // worked out here and passed as finished text. The limit is strict: exactly 16 MiB counts as
  // MISSED.
  if (direct.memory.idle && tunnel.memory.idle) {
    const double hwm = Mib(tunnel.memory.idle->hwm_kib);
    memory_row("peak RSS (VmHWM) idle (MiB)", Mib(direct.memory.idle->hwm_kib), hwm,
               hwm < 16 ? "agent < 16 MiB  met" : "agent < 16 MiB  MISSED");
  }
  const RateFigures* d_load = RateAt(direct, kLoadInFlight);
  const RateFigures* t_load = RateAt(tunnel, kLoadInFlight);
  // The null checks come first because RateAt returns nullptr for a load that was not run. Both
  // sides must have samples, since a negative marker would otherwise enter the difference.
  const bool load_sampled = d_load != nullptr && t_load != nullptr &&
                            d_load->cpu.server_peak_rss_kib >= 0 &&
                            t_load->cpu.server_peak_rss_kib >= 0;
  if (load_sampled) {
    memory_row(Format("RSS under %d in flight (MiB, highest)", kLoadInFlight),
               Mib(d_load->cpu.server_peak_rss_kib), Mib(t_load->cpu.server_peak_rss_kib), "");
  }
  thread_row("threads idle", threads(direct.memory.idle), threads(tunnel.memory.idle));
  if (load_sampled) {
    thread_row(Format("threads under %d in flight (most sampled)", kLoadInFlight),
               d_load->cpu.server_peak_threads, t_load->cpu.server_peak_threads);
  }
  memory_row("private idle before (MiB)", mib(direct.memory.idle_private_kib),
             mib(tunnel.memory.idle_private_kib), "");
  memory_row("private idle after the run (MiB)", mib(direct.memory.settled_private_kib),
             mib(tunnel.memory.settled_private_kib), "");
  // Growth is the settled reading minus the first idle one, so it is negative when the process
  // ends smaller than it began.
  auto growth = [&](const ServerMemory& m) -> std::optional<double> {
    if (!m.idle_private_kib || !m.settled_private_kib) return std::nullopt;
    return Mib(*m.settled_private_kib - *m.idle_private_kib);
  };
  memory_row("private growth over the run (MiB)", growth(direct.memory), growth(tunnel.memory), "");
  // Streamed directly, because the note is longer than the 255 characters Format can return.
  out << "(MB/s: payload bytes of request plus response per second, 1 MB = 10^6 bytes. "
         "Serving process: the direct gRPC server, or robot-agent. RSS under load: the highest "
         "VmRSS sampled every 200 ms; private: Private_Clean + Private_Dirty of smaps_rollup; cs: "
         "voluntary + nonvoluntary context switches of all its threads.)\n";
}

// Writes the lines that scripts read, so names, tabs and the three decimals are a format to keep.
// Phases are found by load or size rather than by index, which lets the two runs list them
// differently; a phase missing from either run leaves its line out.
void PrintFigureLines(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out) {
  auto line = [&](const char* name, std::optional<double> value) {
    if (value) out << "figure\t" << name << "\t" << Format("%.3f", *value) << "\n";
  };
  // Returns nothing for a direct figure of zero or less or a negative tunnel figure, and `line`
  // then prints nothing. Direct 200 and tunnel 280 give 1.400.
  auto ratio = [](double d, double t) -> std::optional<double> {
    return d > 0 && t >= 0 ? std::optional<double>(t / d) : std::nullopt;
  };
  line("p50", ratio(direct.latency.p50_us, tunnel.latency.p50_us));
  line("p99", ratio(direct.latency.p99_us, tunnel.latency.p99_us));
  line("p999", ratio(direct.latency.p999_us, tunnel.latency.p999_us));
  for (int n : {1, 16, 64}) {
    const RateFigures* d = RateAt(direct, n);
    const RateFigures* t = RateAt(tunnel, n);
    if (d != nullptr && t != nullptr) {
      line(Format("qps%d", n).c_str(), ratio(d->calls_per_second, t->calls_per_second));
    }
  }
  for (const auto& [name, size] : {std::pair{"bulk1m", kMiB}, std::pair{"bulk16m", 16 * kMiB}}) {
    const BulkFigures* d = BulkOf(direct, size);
    const BulkFigures* t = BulkOf(tunnel, size);
    if (d != nullptr && t != nullptr) line(name, ratio(d->mb_per_second, t->mb_per_second));
  }
  const RateFigures* d = RateAt(direct, kLoadInFlight);
  const RateFigures* t = RateAt(tunnel, kLoadInFlight);
  if (d != nullptr && t != nullptr) {
    const double d_cpu = CpuPerCall(d->cpu.server_seconds, static_cast<double>(d->calls));
    const double t_cpu = CpuPerCall(t->cpu.server_seconds, static_cast<double>(t->calls));
    if (d_cpu >= 0) line("cpu_per_call", ratio(d_cpu, t_cpu));
    if (d->cpu.server_peak_rss_kib >= 0 && t->cpu.server_peak_rss_kib >= 0) {
      // A difference, not a ratio: subtracted in KiB first, then converted, and negative when the
      // agent uses less than the direct server.
      line("rss_load_mib", Mib(t->cpu.server_peak_rss_kib - d->cpu.server_peak_rss_kib));
    }
    // The agent's own count per call, not set against the direct server; -1 means it was not
    // measured.
    const double t_cs = SwitchesPerCall(t->cpu.server_switches, static_cast<double>(t->calls));
    if (t_cs >= 0) line("ctx_per_call", t_cs);
  }
  // Memory growth concerns the tunnelled run alone, so the direct run's readings are not needed
  // for this line.
  const ServerMemory& m = tunnel.memory;
  if (m.idle_private_kib && m.settled_private_kib) {
    line("priv_after_mib", Mib(*m.settled_private_kib - *m.idle_private_kib));
  }
}

}  // namespace robotagent::bench
