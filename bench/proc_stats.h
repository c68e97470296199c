// What a process has used, read from /proc: resident memory and CPU time.
#pragma once

#include <sys/types.h>

#include <optional>

namespace robotagent::bench {

struct MemoryUse {
  long rss_kib = 0;  // VmRSS: resident now
  long hwm_kib = 0;  // VmHWM: the highest resident size so far
};

// From /proc/<pid>/status; nullopt when the process is gone or unreadable.
std::optional<MemoryUse> ReadMemoryUse(pid_t pid);

// User plus system CPU seconds of every thread of `pid`, from
// /proc/<pid>/stat; nullopt when the process is gone or unreadable.
std::optional<double> ReadCpuSeconds(pid_t pid);

// User plus system CPU seconds of this process.
double OwnCpuSeconds();

// Context switches (voluntary and not) of the threads `pid` has now, from
// /proc/<pid>/task/*/status; threads that have ended no longer count.
std::optional<long> ReadContextSwitches(pid_t pid);

// Context switches of every thread this process has had.
long OwnContextSwitches();

}  // namespace robotagent::bench
