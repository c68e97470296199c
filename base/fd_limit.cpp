/*
 * Changes the calling process's descriptor limits with getrlimit and setrlimit, and counts open
 * descriptors by listing a directory under /proc. Each limit function reads the current soft and
 * hard pair first and changes one field of it, because setrlimit takes both at once. Nothing is
 * remembered between calls, so each answer reflects the system at that moment.
 */
#include "base/fd_limit.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace robotagent::base {

namespace {

// The kernel's ceiling for any process's descriptor limit.
rlim_t KernelMaximum() {
  // Falls back to 1048576 when the file is missing, does not start with a number or holds no
  // positive one.
  std::ifstream in("/proc/sys/fs/nr_open");
  long value = 0;
  return (in >> value) && value > 0 ? static_cast<rlim_t>(value) : 1024 * 1024;
}

bool ReadLimit(rlimit* limit, std::string* error) {
  if (getrlimit(RLIMIT_NOFILE, limit) == 0) return true;
  *error = std::string("cannot read the file descriptor limit: ") + std::strerror(errno);
  return false;
}

// Entries of the descriptor table `path`, less `own` (the descriptor the
// reading itself holds when the table is this process's).
std::optional<long> CountEntries(const std::string& path, long own) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; descriptor entries are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - own;
}

}  // namespace

std::optional<FdLimits> RaiseFdLimit(std::string* error) {
  rlimit limit{};
  if (!ReadLimit(&limit, error)) return std::nullopt;
  FdLimits limits{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelMaximum() : limit.rlim_max;
  // Only ever raises: soft 1024 under hard 4096 returns before 1024, soft 4096, hard 4096, while a
  // soft limit already at the target makes no system call.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      *error = "cannot raise the file descriptor limit from " + std::to_string(limits.before) +
               " to " + std::to_string(target) + ": " + std::strerror(errno);
      return std::nullopt;
    }
    limits.soft = target;
  }
  return limits;
}

bool RaiseHardFdLimit(rlim_t want, std::string* error) {
  rlimit limit{};
  if (!ReadLimit(&limit, error)) return false;
  if (limit.rlim_max >= want) return true;
  limit.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
  *error = "cannot raise the hard file descriptor limit to " + std::to_string(want) + ": " +
           std::strerror(errno);
  return false;
}

bool SetSoftFdLimit(rlim_t soft, std::string* error) {
  rlimit limit{};
  if (!ReadLimit(&limit, error)) return false;
  // Clamped because setrlimit refuses a soft limit above the hard one: with hard 4096, 50 stays 50
  // and 5000 becomes 4096.
  limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
  *error = "cannot set the file descriptor limit to " + std::to_string(limit.rlim_cur) + ": " +
           std::strerror(errno);
  return false;
}

std::optional<long> OpenFdCount() { return CountEntries("/proc/self/fd", 1); }

std::optional<long> OpenFdCount(pid_t pid) {
  // Listing its own table opens a descriptor that shows up in it; another process's table does not
  // contain it.
  return CountEntries("/proc/" + std::to_string(pid) + "/fd", pid == getpid() ? 1 : 0);
}

}  // namespace robotagent::base
