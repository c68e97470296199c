/*
 * Small helpers that the printers share: formatting, per-call arithmetic, lookup of a phase, and a
 * flat list of all phases. A negative number stands for "not measured" throughout; the per-call
 * functions pass it on as -1 and OrNa turns it into text.
 */
#include "bench/tunnel/report_parts.h"

#include <cstdarg>
#include <cstdio>

namespace robotagent::bench {

std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  // Writes at most 255 characters and a terminator; longer text is cut without notice.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string SizeName(std::size_t bytes) {
  // Only exact multiples get the larger unit: 65536 is "64 KiB", but 1536 stays "1536 B".
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

double CpuPerCall(double seconds, double calls) {
  // For example, 0.25 s over 5000 calls is 50 us.
  return seconds < 0 || calls <= 0 ? -1 : seconds * 1e6 / calls;
}

double SwitchesPerCall(long count, double calls) {
  return count < 0 || calls <= 0 ? -1 : static_cast<double>(count) / calls;
}

std::string OrNa(double value, const char* format) {
  return value < 0 ? "n/a" : Format(format, value);
}

// The pointer refers into `f` and lasts only as long as its rates do.
const RateFigures* RateAt(const ModeFigures& f, int in_flight) {
  for (const auto& r : f.rates) {
    if (r.in_flight == in_flight) return &r;
  }
  return nullptr;
}

const BulkFigures* BulkOf(const ModeFigures& f, std::size_t payload) {
  for (const auto& b : f.bulks) {
    if (b.payload == payload) return &b;
  }
  return nullptr;
}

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

}  // namespace robotagent::bench
