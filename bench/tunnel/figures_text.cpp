/*
 * Turns a ModeFigures into a flat row of numbers and back by walking one shared field list with
 * either a Writer or a Reader. EncodeFigures and DecodeFigures both run AllFields, which descends
 * into the lists and optionals; a step that fails returns false, and the && chains then stop the
 * walk. The text carries no field names, so both ends must be built with the same field order.
 */
#include "bench/tunnel/figures_text.h"

#include <limits>
#include <sstream>

namespace robotagent::bench {
namespace {

// One function per type for both directions: Put writes, Get reads, and
// each composite lists its fields once in Fields, so the two orders agree.
struct Writer {
  std::ostringstream out;
  // 17 significant digits let a finite double read back as the same value; the stream's default of
  // 6 would turn 1234.5678 into 1234.57.
  Writer() { out.precision(std::numeric_limits<double>::max_digits10); }
  template <typename T>
  bool Number(const T& value) {
    out << value << ' ';
    return true;
  }
};

struct Reader {
  std::istringstream in;
  explicit Reader(const std::string& text) : in(text) {}
  template <typename T>
  bool Number(T& value) {
    return static_cast<bool>(in >> value);
  }
};

template <typename IO, typename PhaseCpuT>
bool Fields(IO& io, PhaseCpuT& cpu) {
  return io.Number(cpu.wall_seconds) && io.Number(cpu.client_seconds) &&
         io.Number(cpu.server_seconds) && io.Number(cpu.client_switches) &&
         io.Number(cpu.server_switches) && io.Number(cpu.server_peak_rss_kib) &&
         io.Number(cpu.server_peak_threads) && io.Number(cpu.relay_seconds) &&
         io.Number(cpu.relay_switches) && io.Number(cpu.relay_peak_rss_kib) &&
         io.Number(cpu.relay_peak_threads);
}

template <typename IO, typename StatusT>
bool StatusFields(IO& io, StatusT& status) {
  return io.Number(status.rss_kib) && io.Number(status.hwm_kib) && io.Number(status.threads);
}

bool Optional(Writer& io, const std::optional<ProcessStatus>& value) {
  io.Number(value ? 1 : 0);
  return !value || StatusFields(io, *value);
}
bool Optional(Reader& io, std::optional<ProcessStatus>& value) {
  int present = 0;
  if (!io.Number(present)) return false;
  // Leaves value as it was, which means absent because DecodeFigures starts from a fresh
  // ModeFigures.
  if (present == 0) return true;
  value.emplace();
  return StatusFields(io, *value);
}
// A flag goes first: an absent value is written as "0 " and 512 as "1 512 ", so the reader knows
// whether another number follows.
bool Optional(Writer& io, const std::optional<long>& value) {
  io.Number(value ? 1 : 0);
  return !value || io.Number(*value);
}
bool Optional(Reader& io, std::optional<long>& value) {
  int present = 0;
  if (!io.Number(present)) return false;
  if (present == 0) return true;
  value.emplace();
  return io.Number(*value);
}

template <typename IO, typename Item, typename Each>
bool List(IO& io, Item& items, Each each) {
  std::size_t count = items.size();
  if (!io.Number(count)) return false;
  // Checked before resize, so a damaged count such as 4000000000 ends the decoding instead of
  // allocating that many items.
  if (count > 1024) return false;
  items.resize(count);
  for (auto& item : items) {
    if (!each(item)) return false;
  }
  return true;
}

template <typename IO, typename Figures>
bool AllFields(IO& io, Figures& f) {
  auto& l = f.latency;
  auto& m = f.memory;
  return io.Number(l.calls) && io.Number(l.p50_us) && io.Number(l.p99_us) && io.Number(l.p999_us) &&
         io.Number(l.mean_us) && Fields(io, l.cpu) &&
         List(io, f.rates,
              [&](auto& r) {
                return io.Number(r.in_flight) && io.Number(r.calls) &&
                       io.Number(r.calls_per_second) && Fields(io, r.cpu);
              }) &&
         List(io, f.bulks,
              [&](auto& b) {
                return io.Number(b.payload) && io.Number(b.calls) && io.Number(b.mb_per_second) &&
                       Fields(io, b.cpu);
              }) &&
         Optional(io, m.idle) && Optional(io, m.idle_private_kib) && Optional(io, m.after_rates) &&
         Optional(io, m.after_bulk) && Optional(io, m.settled) &&
         Optional(io, m.settled_private_kib) && Optional(io, m.relay_idle_private_kib) &&
         Optional(io, m.relay_settled_private_kib);
}

}  // namespace

std::string EncodeFigures(const ModeFigures& figures) {
  Writer writer;
  ModeFigures copy = figures;  // List resizes; the writer never changes a size
  AllFields(writer, copy);
  return writer.out.str();
}

std::optional<ModeFigures> DecodeFigures(const std::string& text) {
  Reader reader(text);
  ModeFigures figures;
  if (!AllFields(reader, figures)) return std::nullopt;
  std::string rest;
  // AllFields has taken its last number by now, so a further word means the text does not fit this
  // field list. The space that Number leaves at the end is skipped by >> and does not count.
  if (reader.in >> rest) return std::nullopt;
  return figures;
}

}  // namespace robotagent::bench
