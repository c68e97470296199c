/*
 * Decides under one mutex whether an arriving tunnel is taken, then acts on the decision with the
 * mutex released: metrics, the close callback, ending the tunnel, logging. The robot bound is
 * checked against a shared count that close callbacks lower. The descriptor bound is checked
 * against an estimate, the last count less the arrivals since, and CountDueLocked says when that
 * estimate needs a fresh count.
 */
#include "robot-cloud/admission.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/fd_limit.h"
#include "robot-cloud/metrics.h"

namespace robotagent::robotcloud {

namespace {

constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

std::optional<long> FreeDescriptors() {
  rlimit limit{};
  // An unreadable or infinite limit gives nullopt, which leaves only the robot bound in force.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  auto in_use = base::OpenFdCount();
  // Not even the count's own descriptor was left.
  if (!in_use && errno == EMFILE) return 0;
  if (!in_use) return std::nullopt;
  return static_cast<long>(limit.rlim_cur) - *in_use;
}

}  // namespace

// A limit of 1024 gives 64; below 512 the floor of 32 applies.
long FdReserve(rlim_t limit) { return std::max<long>(32, static_cast<long>(limit / 16)); }

std::size_t DefaultMaxRobots(rlim_t limit, long in_use) {
  // With a limit of 1024 and 20 in use, 1024 - 20 - 64 leaves 940 robots. The floor of 1 also
  // keeps a negative room from wrapping to a huge size_t.
  const long room = static_cast<long>(limit) - in_use - FdReserve(limit);
  return static_cast<std::size_t>(std::max<long>(room, 1));
}

// The robots taken whose tunnels live: counted down by the tunnels' close
// callbacks, which may outlive the Admission.
struct Admission::Count {
  std::atomic<std::size_t> robots{0};
};

Admission::Admission(AdmissionOptions options)
    : options_(std::move(options)),
      count_(std::make_shared<Count>()),
      refusals_(kRefusalLogPeriod, options_.log) {}

bool Admission::CountDueLocked(std::chrono::steady_clock::time_point now) const {
  // The zero time point means that no count has been made yet.
  if (counted_at_ == std::chrono::steady_clock::time_point{}) return true;
  const auto since = now - counted_at_;
  if (since < options_.recount) return false;
  if (!free_at_count_) return true;
  const long estimate = *free_at_count_ - arrivals_since_count_;
  // With a reserve of 16, an estimate below 64 brings a new count after each recount period; from
  // 64 up, a count that took 10 ms holds the next one back for a second.
  if (estimate < kNearReserve * options_.fd_reserve) return true;
  return since >= kCountCostFactor * count_took_;
}

std::optional<long> Admission::FreeFdsLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (CountDueLocked(now)) {
    free_at_count_ = options_.free_fds ? options_.free_fds() : FreeDescriptors();
    counted_at_ = std::chrono::steady_clock::now();
    count_took_ = counted_at_ - now;
    arrivals_since_count_ = 0;
  }
  if (!free_at_count_) return std::nullopt;
  return *free_at_count_ - arrivals_since_count_;
}

bool Admission::Admit(const std::shared_ptr<cloud::Tunnel>& tunnel) {
  std::string why;
  const char* budget = "";
  std::string message;
  {
    base::MutexLock lock(mu_);
    const auto free = FreeFdsLocked();
    ++arrivals_since_count_;
    // Only this locked section raises the count, so two arrivals cannot both take the last place;
    // a callback may lower it meanwhile, which at worst refuses one robot early.
    const std::size_t robots = count_->robots.load();
    if (robots >= options_.max_robots) {
      budget = "max_robots";
      why = "this node holds its most robots (" + std::to_string(options_.max_robots) +
            ", --max-robots)";
    } else if (free && *free < options_.fd_reserve) {
      budget = "fd_reserve";
      why = "this node is nearly out of file descriptors (" + std::to_string(*free) +
            " left, fewer than the " + std::to_string(options_.fd_reserve) + " it keeps)";
    } else {
      count_->robots.fetch_add(1);
    }
    if (!why.empty()) {
      ++refused_;
      message = "refused robot #" + std::to_string(tunnel->id()) + " from " +
                LogText(tunnel->peer()) + ": " + why + "; " + std::to_string(robots) +
                " robots connected";
    }
  }
  if (why.empty()) {
    // Recorded before the callback is set, since the callback may run at once and record the end.
    metrics::TunnelOpened();
    // Counted down once, when the robot's side ends (at once if it has).
    tunnel->OnRobotClosed([count = count_] {
      count->robots.fetch_sub(1);
      metrics::TunnelEnded("closed");
    });
    return true;
  }
  metrics::Refused(budget);
  metrics::TunnelEnded("refused");
  tunnel->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           why + "; connect to another node or try again later"));
  refusals_.Add(message);
  return false;
}

std::size_t Admission::robots() const { return count_->robots.load(); }

uint64_t Admission::refused() const {
  base::MutexLock lock(mu_);
  return refused_;
}

}  // namespace robotagent::robotcloud
