#include "robot-cloud/fd_limit.h"

#include <dirent.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fstream>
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
  if (args->severity == GPR_LOG_SEVERITY_ERROR && std::strstr(message, "accept") != nullptr &&
      std::strstr(message, emfile_text->c_str()) != nullptr) {
    accept_failures.fetch_add(1);
  }
  // One write, so lines of several threads do not mix.
  const std::string line = grpctunnel::GrpcLogLine(*args, message);
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

// The kernel's ceiling for any process's descriptor limit.
rlim_t KernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  long value = 0;
  return (in >> value) && value > 0 ? static_cast<rlim_t>(value) : 1024 * 1024;
}

std::string Usage(long in_use, rlim_t limit) {
  return std::to_string(in_use) + " of " + std::to_string(limit) + " file descriptors in use";
}

}  // namespace

void WatchGrpcLog() {
  emfile_text = new std::string(std::strerror(EMFILE));  // kept for the process's life
  gpr_set_log_function(&LogGrpcLine);
}

long AcceptFailures() { return accept_failures.load(); }

std::optional<FdLimits> RaiseFdLimit(std::string* error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *error = std::string("cannot read the file descriptor limit: ") + std::strerror(errno);
    return std::nullopt;
  }
  FdLimits limits{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelMaximum() : limit.rlim_max;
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

std::optional<long> OpenFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::string DescribeFdLimit(const FdLimits& limits, long in_use) {
  std::string text = "file descriptor limit " + std::to_string(limits.soft);
  if (limits.soft != limits.before) text += " (raised from " + std::to_string(limits.before) + ")";
  const long room = static_cast<long>(limits.soft) - in_use;
  return text + ": room for about " + std::to_string(room > 0 ? room : 0) +
         " robots (one descriptor each)";
}

std::unique_ptr<FdWatch> FdWatch::Start(FdWatchOptions options) {
  std::unique_ptr<FdWatch> watch(new FdWatch(std::move(options)));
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
    stopping_ = true;
    stop_cv_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void FdWatch::Run() {
  long reported = AcceptFailures();  // failures already told about
  Clock::time_point last_failure_line{};
  bool low = false;  // at most `reserve` descriptors were left at the last count
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto wake = Clock::now() + options_.interval;
      while (!stopping_) {
        if (!stop_cv_.WaitUntil(mu_, wake)) break;
      }
      if (stopping_) return;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const long max = static_cast<long>(limit.rlim_cur);
    auto in_use = OpenFdCount();
    if (!in_use && errno == EMFILE) in_use = max;  // not even the count's own descriptor
    if (!in_use) continue;
    const auto now = Clock::now();
    const long failures = AcceptFailures();
    if (failures > reported &&
        (last_failure_line == Clock::time_point{} || now - last_failure_line >= options_.repeat)) {
      options_.log("out of file descriptors: gRPC could not accept a robot's connection " +
                   std::string(failures - reported > 1
                                   ? std::to_string(failures - reported) + " times "
                                   : "") +
                   "(accept4: EMFILE; " + Usage(*in_use, limit.rlim_cur) +
                   "). gRPC accepts no further connection on this port: connected robots keep "
                   "working, new robots connect only after robot-cloud restarts");
      reported = failures;
      last_failure_line = now;
    }
    if (max - *in_use <= options_.reserve) {
      if (!low) {
        options_.log("nearly out of file descriptors: " + Usage(*in_use, limit.rlim_cur) +
                     "; robots that connect now may be refused");
      }
      low = true;
    } else if (low) {
      options_.log(
          "file descriptors free again: " + Usage(*in_use, limit.rlim_cur) +
          (reported > 0 ? " (the port still accepts nothing until robot-cloud restarts)" : ""));
      low = false;
    }
  }
}

}  // namespace robotagent::robotcloud
