/*
 * Prints two runs of the workload side by side, straight to the server and through the gateway, as
 * tables for people and as tab-separated lines for scripts. The two printing functions are
 * independent of each other; both only read the figures and write to the caller's stream. They
 * look up matching phases by calls in flight or payload size, and quotients go through Ratio, so
 * an unusable input becomes n/a in a table and no line at all for scripts. In the gateway run the
 * relay fields belong to the node and the server fields to the agent.
 */
#include "bench/tunnel/gateway_report.h"

#include <optional>
#include <string>

#include "bench/tunnel/report_parts.h"

namespace robotagent::bench {

namespace {

// Negative figures stand for "not measured" and a zero divisor has no quotient, so both give
// nullopt. Ratio(150, 100) is 1.5, Ratio(0, 40) is 0, and Ratio(-1, 40) is nullopt.
std::optional<double> Ratio(double over, double under) {
  return under > 0 && over >= 0 ? std::optional<double>(over / under) : std::nullopt;
}

std::string RatioText(std::optional<double> ratio) {
  return ratio ? Format("%.2fx", *ratio) : "n/a";
}

// The node's private memory idle after the run minus idle before, MiB.
std::optional<double> NodeGrowthMib(const ServerMemory& m) {
  // Both readings are needed: with one missing, a difference would pass off the whole footprint as
  // growth. The result is negative when the node ends smaller than it began.
  if (!m.relay_idle_private_kib || !m.relay_settled_private_kib) return std::nullopt;
  return MibOf(*m.relay_settled_private_kib - *m.relay_idle_private_kib);
}

}  // namespace

void PrintGatewayComparison(const ModeFigures& direct, const ModeFigures& gateway,
                            std::ostream& out) {
  out << Format("%-34s %10s %10s %8s\n", "figure", "direct", "gateway", "g/d");
  // The columns show direct first, but the quotient is gateway over direct: 200 and 300 print
  // 1.50x. Above 1 is worse for the latency rows and better for calls/s and MB/s.
  auto row = [&](const std::string& name, double d, double g) {
    out << Format("%-34s %10.1f %10.1f %8s\n", name.c_str(), d, g, RatioText(Ratio(g, d)).c_str());
  };
  row("latency p50 (us)", direct.latency.p50_us, gateway.latency.p50_us);
  row("latency p99 (us)", direct.latency.p99_us, gateway.latency.p99_us);
  row("latency p99.9 (us)", direct.latency.p999_us, gateway.latency.p999_us);
  for (const auto& d : direct.rates) {
    // A load that only one of the runs measured gets no row.
    if (const RateFigures* g = RateAt(gateway, d.in_flight)) {
      row(Format("calls/s, %d in flight", d.in_flight), d.calls_per_second, g->calls_per_second);
    }
  }
  for (const auto& d : direct.bulks) {
    if (const BulkFigures* g = BulkOf(gateway, d.payload)) {
      row("MB/s, echo " + SizeName(d.payload), d.mb_per_second, g->mb_per_second);
    }
  }

  out << "\nper call: CPU us and context switches (cs) of each process; node = robot-cloud\n";
  out << Format("%-22s %7s %7s %7s %10s  %7s %7s  %7s %7s\n", "", "direct", "node", "agent",
                "node/agent", "node", "agent", "client", "client");
  out << Format("%-22s %7s %7s %7s %10s  %7s %7s  %7s %7s\n", "", "srv us", "us", "us", "", "cs",
                "cs", "d us", "g us");
  const auto direct_rows = CpuRows(direct);
  const auto gateway_rows = CpuRows(gateway);
  // Rows are paired by position, not by phase name, and labelled with the gateway's phase, so both
  // runs must have the same phases in the same order. The shorter list sets the end.
  for (std::size_t i = 0; i < direct_rows.size() && i < gateway_rows.size(); ++i) {
    const CpuRow& d = direct_rows[i];
    const CpuRow& g = gateway_rows[i];
    const double node_us = CpuPerCall(g.cpu.relay_seconds, g.calls);
    const double agent_us = CpuPerCall(g.cpu.server_seconds, g.calls);
    out << Format("%-22s %7s %7s %7s %10s  %7s %7s  %7s %7s\n", g.phase.c_str(),
                  OrNa(CpuPerCall(d.cpu.server_seconds, d.calls), "%.0f").c_str(),
                  OrNa(node_us, "%.0f").c_str(), OrNa(agent_us, "%.0f").c_str(),
                  RatioText(Ratio(node_us, agent_us)).c_str(),
                  OrNa(SwitchesPerCall(g.cpu.relay_switches, g.calls), "%.1f").c_str(),
                  OrNa(SwitchesPerCall(g.cpu.server_switches, g.calls), "%.1f").c_str(),
                  OrNa(CpuPerCall(d.cpu.client_seconds, d.calls), "%.0f").c_str(),
                  OrNa(CpuPerCall(g.cpu.client_seconds, g.calls), "%.0f").c_str());
  }

  out << "\nrobot-cloud (the node):\n";
  const ServerMemory& m = gateway.memory;
  auto mib = [](const std::optional<long>& kib) {
    return kib ? Format("%.1f MiB", MibOf(*kib)) : std::string("n/a");
  };
  const auto growth = NodeGrowthMib(m);
  out << "  private memory idle before " << mib(m.relay_idle_private_kib) << ", idle after the run "
      << mib(m.relay_settled_private_kib) << ", growth "
      << (growth ? Format("%+.1f MiB", *growth) : "n/a") << "\n";
  for (const auto& r : gateway.rates) {
    // A negative peak means that no sample was taken in this phase, and would otherwise print as a
    // negative size.
    if (r.cpu.relay_peak_rss_kib < 0) continue;
    out << Format("  during %2d in flight: highest RSS sampled %.1f MiB, most threads %d\n",
                  r.in_flight, MibOf(r.cpu.relay_peak_rss_kib), r.cpu.relay_peak_threads);
  }
  out << "(node and agent: the gateway's calls; direct srv: the direct server's; client: the "
         "load client of each. cs: voluntary + nonvoluntary context switches of all threads.)\n";
}

void PrintGatewayFigureLines(const ModeFigures& direct, const ModeFigures& gateway,
                             std::ostream& out) {
  // The one place that decides whether a figure is left out: nullopt writes nothing, so a script
  // finds either a number or no line.
  auto line = [&](const std::string& name, std::optional<double> value) {
    if (value) out << "figure\t" << name << "\t" << Format("%.3f", *value) << "\n";
  };
  line("gw_p50", Ratio(gateway.latency.p50_us, direct.latency.p50_us));
  line("gw_p99", Ratio(gateway.latency.p99_us, direct.latency.p99_us));
  line("gw_p999", Ratio(gateway.latency.p999_us, direct.latency.p999_us));
  // The names are built from these loads, so they stay fixed whatever --in-flight asked for; a
  // load missing from either run drops its line.
  for (int n : {1, 16, kLoadInFlight}) {
    const RateFigures* d = RateAt(direct, n);
    const RateFigures* g = RateAt(gateway, n);
    if (d != nullptr && g != nullptr) {
      line(Format("gw_qps%d", n), Ratio(g->calls_per_second, d->calls_per_second));
    }
  }
  for (const auto& [name, size] :
       {std::pair{"gw_bulk1m", kMiB}, std::pair{"gw_bulk16m", 16 * kMiB}}) {
    const BulkFigures* d = BulkOf(direct, size);
    const BulkFigures* g = BulkOf(gateway, size);
    if (d != nullptr && g != nullptr) line(name, Ratio(g->mb_per_second, d->mb_per_second));
  }
  for (int n : {1, kLoadInFlight}) {
    const RateFigures* g = RateAt(gateway, n);
    if (g == nullptr) continue;
    const double calls = static_cast<double>(g->calls);
    const double node_us = CpuPerCall(g->cpu.relay_seconds, calls);
    const double agent_us = CpuPerCall(g->cpu.server_seconds, calls);
    // A plain double becomes a filled optional, so line would print a negative "not measured"
    // value; it is filtered here. The next call needs no such test because Ratio makes it.
    if (node_us >= 0) line(Format("gw_node_cpu_us_per_call_%d", n), node_us);
    line(Format("gw_node_cpu_per_call_%d", n), Ratio(node_us, agent_us));
  }
  if (const RateFigures* g = RateAt(gateway, 1)) {
    const double cs = SwitchesPerCall(g->cpu.relay_switches, static_cast<double>(g->calls));
    if (cs >= 0) line("gw_node_ctx_per_call", cs);
  }
  // A difference in MiB rather than a quotient, and it reads the gateway run alone.
  line("gw_node_priv_after_mib", NodeGrowthMib(gateway.memory));
}

}  // namespace robotagent::bench
