// The gateway run as text: the product's path (a gRPC client, robot-cloud's
// gateway, the robot's tunnel, robot-agent) beside the direct server, and
// the figure lines that scripts read.
#pragma once

#include <ostream>

#include "bench/tunnel/workload.h"

namespace robotagent::bench {

// Each figure, gateway/direct; per call, for every phase, the CPU and
// context switches of the direct server, the node (robot-cloud) and the
// agent, and the node's CPU against the agent's; the node's memory and
// threads.
void PrintGatewayComparison(const ModeFigures& direct, const ModeFigures& gateway,
                            std::ostream& out);

// One line per headline figure, "figure<TAB>NAME<TAB>VALUE":
//   gw_p50 gw_p99 gw_p999        latency, gateway/direct
//   gw_qps1 gw_qps16 gw_qps64    calls/s with 1, 16, 64 in flight, gateway/direct
//   gw_bulk1m gw_bulk16m         MB/s echoing 1 MiB and 16 MiB, gateway/direct
//   gw_node_cpu_us_per_call_N    the node's CPU us per call with N (1, 64) in flight
//   gw_node_cpu_per_call_N       the node's CPU per call / the agent's, N in flight
//   gw_node_ctx_per_call         the node's context switches per call, 1 in flight
//   gw_node_priv_after_mib       the node's private memory idle after the run
//                                minus idle before, MiB
// A figure whose inputs were not measured is left out.
void PrintGatewayFigureLines(const ModeFigures& direct, const ModeFigures& gateway,
                             std::ostream& out);

}  // namespace robotagent::bench
