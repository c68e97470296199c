// The figures as text: one run on its own, the direct and the tunnelled run
// side by side with their ratios and the targets, and the figure lines that
// scripts read.
#pragma once

#include <ostream>
#include <string>

#include "bench/tunnel/workload.h"

namespace robotagent::bench {

// One mode's figures, with the CPU each side spent and the serving side's
// memory and threads.
void PrintFigures(const std::string& mode, const ModeFigures& figures, std::ostream& out);

// Both modes: each figure, tunnel/direct, and whether the target is met;
// per call CPU and context switches of both processes; memory and threads
// of the serving processes.
void PrintComparison(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out);

// One line per headline figure, "figure<TAB>NAME<TAB>VALUE", for scripts:
//   p50 p99 p999           latency, tunnel/direct
//   qps1 qps16 qps64       calls/s with 1, 16, 64 in flight, tunnel/direct
//   bulk1m bulk16m         MB/s echoing 1 MiB and 16 MiB, tunnel/direct
//   cpu_per_call           serving process CPU per call at 64 in flight,
//                          agent/direct server
//   rss_load_mib           serving process RSS under 64 in flight, agent
//                          minus direct server, MiB
//   ctx_per_call           agent context switches per call at 64 in flight
//   priv_after_mib         agent private memory idle after the run minus
//                          idle before, MiB
// A figure whose inputs were not measured (e.g. --in-flight without 64) is
// left out.
void PrintFigureLines(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out);

}  // namespace robotagent::bench
