// A process's file descriptors: its limit (RLIMIT_NOFILE) and how many it
// has open. A server that holds one connection per client (robot-cloud, the
// fleet simulator's robots and bare cloud) raises its soft limit to the hard
// one at start, because the soft limit is the number of clients it can hold;
// a program that runs as root may raise the hard limit first, for itself and
// the children it starts.
//
// Plain functions of the calling process; none blocks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace robotagent::base {

struct FdLimits {
  rlim_t before = 0;  // the soft limit found
  rlim_t soft = 0;    // the soft limit now
  rlim_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (an unlimited hard limit:
// to the kernel's fs.nr_open). nullopt and `error` when the limit cannot be
// read or set.
std::optional<FdLimits> RaiseFdLimit(std::string* error);

// Raises the hard RLIMIT_NOFILE to `want` when it is lower, and never lowers
// it; the soft limit stays. Raising needs CAP_SYS_RESOURCE: false and
// `error` when the system refuses.
bool RaiseHardFdLimit(rlim_t want, std::string* error);

// Sets the soft RLIMIT_NOFILE to `soft`, or to the hard limit when that is
// lower. False and `error` when the limit cannot be read or set.
bool SetSoftFdLimit(rlim_t soft, std::string* error);

// The descriptors this process has open now (entries of /proc/self/fd, less
// the one used to read it); nullopt, with errno set, when that cannot be read
// (EMFILE: not even one descriptor is left to read it). Reads a directory of
// one entry per descriptor: a few milliseconds at 10,000.
std::optional<long> OpenFdCount();

// The descriptors process `pid` has open now (entries of /proc/PID/fd, the
// one used to read them not counted when `pid` is this process); nullopt
// when the process is gone or its table cannot be read.
std::optional<long> OpenFdCount(pid_t pid);

}  // namespace robotagent::base
