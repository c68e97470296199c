// What a process has used, read from /proc: memory, threads, CPU time and
// context switches.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

namespace robotagent::bench {

// From /proc/<pid>/status.
struct ProcessStatus {
  long rss_kib = 0;  // VmRSS: resident now
  long hwm_kib = 0;  // VmHWM: the highest resident size so far
  int threads = 0;   // Threads: threads the process has now
};

// nullopt when the process is gone or unreadable.
std::optional<ProcessStatus> ReadProcessStatus(pid_t pid);

// `kib` in MiB; -1 when it is unknown.
double Mib(std::optional<long> kib);

// Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup: the pages only
// this process maps (its heap, stacks and written data), without the shared
// library pages that RSS also counts. nullopt when unreadable.
std::optional<long> ReadPrivateKib(pid_t pid);

// User plus system CPU seconds of every thread `pid` has had, ended ones
// included: its CPU-time clock (clock_getcpuclockid), else /proc/<pid>/stat.
// nullopt when the process is gone or unreadable.
std::optional<double> ReadCpuSeconds(pid_t pid);

// User plus system CPU seconds of this process.
double OwnCpuSeconds();

// Context switches (voluntary plus nonvoluntary) of each thread `pid` has
// now, by thread id, from /proc/<pid>/task/*/status. The kernel keeps no
// count for another process's ended threads, so callers that want them
// sample while the threads live (see workload.cpp).
std::optional<std::map<pid_t, long>> ReadThreadSwitches(pid_t pid);

// Context switches of every thread this process has had (getrusage).
long OwnContextSwitches();

}  // namespace robotagent::bench
