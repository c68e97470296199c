/*
 * Takes one-off samples of memory, CPU time and context switches: from /proc for a given pid, from
 * getrusage for the calling process. The functions share no state and open their source afresh on
 * each call. CPU seconds and switch counts are running totals, so the cost of a phase is the
 * difference of two samples.
 */
#include "bench/proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace robotagent::bench {

std::optional<MemoryUse> ReadMemoryUse(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  MemoryUse use;
  bool rss = false;
  bool hwm = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    // Skips lines whose second field is no number, such as the process name or state.
    if (!(fields >> key >> kib)) continue;
    if (key == "VmRSS:") {
      use.rss_kib = kib;
      rss = true;
    } else if (key == "VmHWM:") {
      use.hwm_kib = kib;
      hwm = true;
    }
  }
  // Both lines must have been seen: a zombie's status has neither, and zeros would pass for a
  // measurement.
  if (!rss || !hwm) return std::nullopt;
  return use;
}

std::optional<double> ReadCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name is in parentheses and may hold spaces: the fields
  // counted here start after the last ')', with the state as field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Stops at field 15, so `fields` has failed afterwards only if the line was too short.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  // Both counts are in clock ticks: 150 + 100 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<long> ReadContextSwitches(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return std::nullopt;
  long total = 0;
  for (const auto& task : tasks) {
    // A thread that ended since the listing fails to open and adds nothing.
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long count = 0;
      if (fields >> key >> count &&
          (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
        total += count;
      }
    }
  }
  return total;
}

long OwnContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace robotagent::bench
