/*
 * Watches the process's open descriptors from a thread and logs when they run short, when they are
 * free again and when gRPC fails accepts for want of them. The gRPC log hook runs on whichever
 * thread logs and shares one atomic counter with the watch. That counter only grows, so readers
 * compare it with an earlier value. On each interval Run takes a sample and hands it to FdReport,
 * which remembers what was already told and decides on the lines.
 */
#include "robot-cloud/fd_limit.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <utility>

#include "grpc-tunnel/grpc_log_line.h"

namespace robotagent::robotcloud {

namespace {

using base::MutexLock;
using Clock = std::chrono::steady_clock;

std::atomic<long> accept_failures{0};
// strerror(EMFILE), as gRPC writes it into its line.
std::string* emfile_text = nullptr;

// Counts accepts that failed for want of descriptors, and writes the line
// as gRPC itself would.
void LogGrpcLine(gpr_log_func_args* args) {
  const char* message = args->message != nullptr ? args->message : "";
  // Both texts must match: "Failed accept4" with ECONNABORTED has only the first, a failed connect
  // with EMFILE only the second, and neither is counted.
  if (args->severity == GPR_LOG_SEVERITY_ERROR && std::strstr(message, "accept") != nullptr &&
      std::strstr(message, emfile_text->c_str()) != nullptr) {
    accept_failures.fetch_add(1);
  }
  // One write, so lines of several threads do not mix.
  const std::string line = grpctunnel::GrpcLogLine(*args, message);
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

std::string Usage(long in_use, rlim_t limit) {
  return std::to_string(in_use) + " of " + std::to_string(limit) + " file descriptors in use";
}

}  // namespace

void WatchGrpcLog() {
  // Set before the hook is installed, because the hook dereferences it unchecked.
  emfile_text = new std::string(std::strerror(EMFILE));  // kept for the process's life
  gpr_set_log_function(&LogGrpcLine);
}

long AcceptFailures() { return accept_failures.load(); }

std::string DescribeFdLimit(const FdLimits& limits, long in_use) {
  std::string text = "file descriptor limit " + std::to_string(limits.soft);
  if (limits.soft != limits.before) text += " (raised from " + std::to_string(limits.before) + ")";
  // Signed arithmetic: rlim_t is unsigned, so 1024 - 2000 would wrap to a huge number; here it
  // gives -976, shown as 0.
  const long room = static_cast<long>(limits.soft) - in_use;
  return text + ": room for about " + std::to_string(room > 0 ? room : 0) +
         " robots (one descriptor each)";
}

std::unique_ptr<FdWatch> FdWatch::Start(FdWatchOptions options) {
  // Failed accepts are counted from here, not from when the thread starts:
  // every one after Start returns is told.
  std::unique_ptr<FdWatch> watch(new FdWatch(std::move(options), AcceptFailures()));
  try {
    watch->thread_ = std::thread([raw = watch.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watch;
}

FdWatch::~FdWatch() {
  {
    MutexLock lock(mu_);
    // Set under the lock, so Run cannot miss it between its check and its wait. The join comes
    // after the lock is released, as Run needs the mutex to leave.
    stopping_ = true;
    stop_cv_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void FdWatch::Run() {
  FdReport report(options_.reserve, options_.repeat, failures_before_);
  for (;;) {
    {
      MutexLock lock(mu_);
      // Fixed before the loop, so a spurious wake-up does not lengthen the interval.
      const auto wake = Clock::now() + options_.interval;
      while (!stopping_) {
        if (!stop_cv_.WaitUntil(mu_, wake)) break;
      }
      if (stopping_) return;
    }
    rlimit limit{};
    // Failures in a skipped sample are not lost: the counter keeps them for the next one that gets
    // through.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    auto in_use = OpenFdCount();
    // Not even the count's own descriptor was left.
    if (!in_use && errno == EMFILE) in_use = static_cast<long>(limit.rlim_cur);
    if (!in_use) continue;
    for (const std::string& line : report.Add({.at = Clock::now(),
                                   .in_use = *in_use,
                                   .limit = limit.rlim_cur,
                                   .accept_failures = AcceptFailures()})) {
      options_.log(line);
    }
  }
}

std::vector<std::string> FdReport::Add(const Count& count) {
  std::vector<std::string> lines;
  const long failures = count.accept_failures;
  // A zero time point means no line yet, so the first failure is told at once. With 60 s, a line
  // at second 2 holds back failures until second 62, which then tells their sum.
  if (failures > failures_told_ && (last_failure_line_ == std::chrono::steady_clock::time_point{} ||
                                    count.at - last_failure_line_ >= repeat_)) {
    lines.push_back("out of file descriptors: gRPC could not accept a robot's connection " +
                    std::string(failures - failures_told_ > 1
                                    ? std::to_string(failures - failures_told_) + " times "
                                    : "") +
                    "(accept4: EMFILE; " + Usage(count.in_use, count.limit) +
                    "). gRPC accepts no further connection on this port: connected robots keep "
                    "working, new robots connect only after robot-cloud restarts");
    failures_told_ = failures;
    last_failure_line_ = count.at;
  }
  // With limit 100 and reserve 4, 96 in use warns and 95 does not.
  if (static_cast<long>(count.limit) - count.in_use <= reserve_) {
    if (!low_) {
      lines.push_back("nearly out of file descriptors: " + Usage(count.in_use, count.limit) +
                      "; robots that connect now may be refused");
    }
    low_ = true;
  } else if (low_) {
    lines.push_back(
        "file descriptors free again: " + Usage(count.in_use, count.limit) +
        (failures_told_ > 0 ? " (the port still accepts nothing until robot-cloud restarts)" : ""));
    low_ = false;
  }
  return lines;
}

}  // namespace robotagent::robotcloud
