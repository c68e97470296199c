// robot-cloud's file descriptors: every connected robot holds one (its TCP
// connection), so the process's limit is the number of robots it can hold.
// The soft limit is raised to the hard limit at start, and running out is
// reported while it lasts.
//
// Running out: gRPC accepts a robot's connection with accept4(), which fails
// with EMFILE once every descriptor the limit allows is open. gRPC 1.51 then
// logs one line ("Failed accept4: Too many open files") and stops accepting
// on that port for good: later connections wait in the kernel's queue even
// after descriptors are free again, until the process restarts. Robots
// already connected are not affected. That moment is an event, not a state
// a sample of the descriptor count would catch (the count may drop at once),
// so robot-cloud routes gRPC's log through WatchGrpcLog and counts such
// failures; FdWatch reports them, and warns while few descriptors are left.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_limit.h"
#include "base/sync.h"

namespace robotagent::robotcloud {

// The limit and the count are the process's own (base/fd_limit.h); robot-cloud
// names them here, beside what it does with them.
using base::FdLimits;
using base::OpenFdCount;
using base::RaiseFdLimit;

// The start-up line about the limit, e.g. "file descriptor limit 20000
// (raised from 1024): room for about 19980 robots". `in_use`: descriptors
// open now, which robots cannot have.
std::string DescribeFdLimit(const FdLimits& limits, long in_use);

// Routes gRPC's log lines through robot-cloud: each still goes to standard
// error in gRPC's own layout; an accept that failed for want of descriptors
// is also counted (AcceptFailures). Call once, before gRPC starts.
void WatchGrpcLog();
// Accepts gRPC has logged as failed for want of descriptors so far.
long AcceptFailures();

struct FdWatchOptions {
  // How often the descriptors are counted.
  std::chrono::milliseconds interval{1000};
  // Nearly out of descriptors: at most this many left below the limit.
  long reserve = 4;
  // A line about failed accepts is repeated at most this often.
  std::chrono::milliseconds repeat{60000};
  // Takes one line of text; called on the watch's thread.
  std::function<void(const std::string&)> log;
};

// What the watch says after one count of descriptors, given the counts
// before it: the rules apart from the watch's thread and clock, so that they
// can be followed count by count. It says when gRPC failed to accept a robot
// for want of descriptors (from then on new robots are refused), again at
// most every `repeat` while more failures follow; when at most `reserve`
// descriptors are left (new robots are about to be refused), and once when
// more are free again. Not thread-safe: one owner.
class FdReport {
 public:
  struct Count {
    std::chrono::steady_clock::time_point at;
    long in_use = 0;           // descriptors open
    rlim_t limit = 0;          // the soft limit
    long accept_failures = 0;  // AcceptFailures() at that time
  };
  // `failures_told`: failed accepts before the first count, not told about.
  FdReport(long reserve, std::chrono::milliseconds repeat, long failures_told)
      : reserve_(reserve), repeat_(repeat), failures_told_(failures_told) {}

  // The lines this count calls for; most often none.
  std::vector<std::string> Add(const Count& count);

 private:
  const long reserve_;
  const std::chrono::milliseconds repeat_;
  long failures_told_;
  std::chrono::steady_clock::time_point last_failure_line_{};
  bool low_ = false;  // at most `reserve` descriptors were left at the last count
};

// Counts the descriptors on a thread of its own, every `interval`, and logs
// what FdReport says of each count. Thread safety: Start and the destructor
// from one owner thread.
class FdWatch {
 public:
  // Tells of the accepts that fail from now on. nullptr when the thread
  // cannot be started.
  static std::unique_ptr<FdWatch> Start(FdWatchOptions options);
  // Stops and joins the thread; returns within one interval.
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

 private:
  FdWatch(FdWatchOptions options, long failures_before)
      : options_(std::move(options)), failures_before_(failures_before) {}
  void Run() EXCLUDES(mu_);

  const FdWatchOptions options_;
  const long failures_before_;  // AcceptFailures() at Start: not told about
  base::Mutex mu_;
  base::CondVar stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace robotagent::robotcloud
