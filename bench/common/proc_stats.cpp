/*
 * Reads memory, CPU time and context switches: for another process from its files under /proc or
 * its CPU-time clock, for the calling process from getrusage. ReadKeyedNumbers splits a file's
 * lines into key and number, and its callers pick their keys in a callback and count the matches.
 * They accept a result only when that count is complete, so a process that is just ending gives
 * nullopt, or a left-out thread, rather than a partial figure. No state is kept between calls.
 */
#include "bench/common/proc_stats.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace robotagent::bench {
namespace {

// Calls `found(key, value)` for every "Key:   123 ..." line of a /proc file.
// False when the file is unreadable.
template <typename Found>
bool ReadKeyedNumbers(const std::string& path, Found found) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    // Only the first two words are read, so a unit such as kB is ignored. Where the second is no
    // number, as in "Name: cat", the extraction fails and the line is skipped.
    if (fields >> key >> value) found(key, value);
  }
  return true;
}

}  // namespace

std::optional<ProcessStatus> ReadProcessStatus(pid_t pid) {
  ProcessStatus status;
  int seen = 0;
  bool readable =
      ReadKeyedNumbers("/proc/" + std::to_string(pid) + "/status", [&](const auto& key, long v) {
        if (key == "VmRSS:") {
          status.rss_kib = v;
          ++seen;
        } else if (key == "VmHWM:") {
          status.hwm_kib = v;
          ++seen;
        } else if (key == "Threads:") {
          status.threads = static_cast<int>(v);
          ++seen;
        }
      });
  // A zombie still has a status file but no Vm lines: seen then stops at 1, and the result is
  // nullopt instead of a size of 0.
  if (!readable || seen != 3) return std::nullopt;
  return status;
}

double Mib(std::optional<long> kib) { return kib ? static_cast<double>(*kib) / 1024 : -1.0; }

std::optional<long> ReadPrivateKib(pid_t pid) {
  long kib = 0;
  int seen = 0;
  bool readable = ReadKeyedNumbers("/proc/" + std::to_string(pid) + "/smaps_rollup",
                                   [&](const auto& key, long v) {
                                     if (key == "Private_Clean:" || key == "Private_Dirty:") {
                                       kib += v;
                                       ++seen;
                                     }
                                   });
  // One key alone would understate the sum: 300 clean and 1200 dirty give 1500 only once both are
  // seen.
  if (!readable || seen != 2) return std::nullopt;
  return kib;
}

std::optional<double> ReadCpuSeconds(pid_t pid) {
  // The process's CPU-time clock counts in nanoseconds; /proc/<pid>/stat
  // only in clock ticks (10 ms), too coarse for a phase of a few big calls.
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0) {
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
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
  // Counting starts at 3 because pid and name are cut off: for "7 (a b) S 1 ..." the first word
  // read is S. Fields 14 and 15 are user and system time in ticks.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // A line that ends before field 15 leaves the stream failed.
  if (!fields) return std::nullopt;
  // At 100 ticks a second, 200 user and 50 system ticks give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<std::map<pid_t, long>> ReadThreadSwitches(pid_t pid) {
  std::error_code error;
  // The error_code form reports a missing process here instead of throwing.
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return std::nullopt;
  std::map<pid_t, long> switches;
  for (const auto& task : tasks) {
    const std::string name = task.path().filename().string();
    pid_t tid = 0;
    auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (parse_error != std::errc() || end != name.data() + name.size()) continue;
    long total = 0;
    int seen = 0;
    // A thread that ends between the listing and the read is left out.
    bool readable = ReadKeyedNumbers(task.path() / "status", [&](const auto& key, long v) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        total += v;
        ++seen;
      }
    });
    if (readable && seen == 2) switches[tid] = total;
  }
  return switches;
}

long OwnContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace robotagent::bench
