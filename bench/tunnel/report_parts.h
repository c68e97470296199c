// What the printed reports share (report.h for the tunnel, gateway_report.h
// for the gateway): number formatting, per-call arithmetic, and finding a
// phase's figures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/tunnel/workload.h"

namespace robotagent::bench {

constexpr int kLoadInFlight = 64;  // the "under load" figures are read here
constexpr std::size_t kMiB = 1 << 20;

// printf into a string of at most 255 characters.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "16 MiB", "4 KiB" or "100 B".
std::string SizeName(std::size_t bytes);

// `kib` in MiB.
inline double MibOf(long kib) { return static_cast<double>(kib) / 1024.0; }

// CPU microseconds per call; negative when unknown (negative seconds).
double CpuPerCall(double seconds, double calls);

// Context switches per call; negative when unknown (a negative count).
double SwitchesPerCall(long count, double calls);

// `value` in `format`, or "n/a" when it is negative.
std::string OrNa(double value, const char* format);

// The calls/s figure with `in_flight` calls in flight; nullptr when none.
const RateFigures* RateAt(const ModeFigures& f, int in_flight);

// The MB/s figure of `payload` bytes; nullptr when none.
const BulkFigures* BulkOf(const ModeFigures& f, std::size_t payload);

// One row per measured phase: its name, its calls and its CPU.
struct CpuRow {
  std::string phase;
  double calls;
  PhaseCpu cpu;
};

// The latency phase, each calls/s phase, each bulk phase, in that order.
std::vector<CpuRow> CpuRows(const ModeFigures& f);

}  // namespace robotagent::bench
