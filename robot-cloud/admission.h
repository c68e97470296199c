// Which robots the node takes: at most max_robots tunnels at once, and none
// while fewer than a reserve of file descriptors are left.
//
// Every robot holds a descriptor (its connection), and gRPC 1.51 stops
// accepting on a port for good after one accept fails for want of one
// (fd_limit.h). The node refuses robots well before that: a robot past
// --max-robots, or one that arrives while fewer than fd_reserve descriptors
// are free, has its tunnel ended at once with RESOURCE_EXHAUSTED and a
// message that says which bound it met; a line is logged at most every ten
// seconds. The agent dials again at once, on a new connection (it drops
// the old channel), so a refused robot holds a descriptor only while it is
// being refused; a robot is taken as soon as one leaves.
//
// The default of --max-robots is the descriptor limit less the descriptors
// open at start-up and a reserve of a sixteenth of the limit (at least 32),
// kept for gateway clients, Redis, other nodes and robots being refused;
// robots are also refused while fewer than half that reserve is free.
//
// Free descriptors are counted (/proc/self/fd: about 10 ms at 10,000 open
// descriptors, time spent on the thread that handles robots' arrivals) at
// most every AdmissionOptions::recount; between counts each arrival is
// taken to hold one more. While the free descriptors are well above the
// reserve (kNearReserve times it), a count also waits kCountCostFactor
// times as long as the last count took, so that a fleet reconnecting at
// once does not spend a tenth of a core listing descriptors.
//
// Thread safety: Admit may be called from any thread (the peer's I/O
// threads call it); the counts from any thread.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "robot-cloud/log_text.h"

namespace robotagent::robotcloud {

// The reserve of descriptors kept from robots for a descriptor limit: a
// sixteenth of it, at least 32.
long FdReserve(rlim_t limit);
// --max-robots by default: `limit` less `in_use` and FdReserve(limit), at
// least 1.
std::size_t DefaultMaxRobots(rlim_t limit, long in_use);

struct AdmissionOptions {
  std::size_t max_robots = 1;
  // Robots are refused while fewer descriptors than this are free.
  long fd_reserve = 16;
  // Descriptors are counted at most this often.
  std::chrono::milliseconds recount{100};
  // The descriptors free now; nullopt when they cannot be counted (then
  // the count does not refuse). Empty: the soft limit less OpenFdCount().
  std::function<std::optional<long>()> free_fds;
  // Gets the (rate-limited) line about refused robots; may be empty.
  std::function<void(const std::string&)> log;
};

class Admission {
 public:
  explicit Admission(AdmissionOptions options);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // See the top of this file.
  static constexpr long kNearReserve = 4;
  static constexpr int kCountCostFactor = 100;

  // Takes a tunnel that arrived (from PeerOptions::on_tunnel): true when the
  // node takes the robot, which counts until its side of the tunnel ends;
  // false when it is refused, and then its tunnel has been ended with
  // RESOURCE_EXHAUSTED. Never blocks (but for a descriptor count).
  bool Admit(const std::shared_ptr<cloud::Tunnel>& tunnel) EXCLUDES(mu_);

  // Robots taken whose tunnels live; robots refused so far.
  std::size_t robots() const EXCLUDES(mu_);
  uint64_t refused() const EXCLUDES(mu_);

 private:
  struct Count;  // shared with the tunnels' close callbacks

  // Free descriptors as far as the last count and the arrivals since say.
  std::optional<long> FreeFdsLocked() REQUIRES(mu_);
  // Whether the last count is too old to go on from.
  bool CountDueLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  const AdmissionOptions options_;
  const std::shared_ptr<Count> count_;
  RateLimitedLog refusals_;

  mutable base::Mutex mu_;
  std::chrono::steady_clock::time_point counted_at_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::duration count_took_ GUARDED_BY(mu_){};
  std::optional<long> free_at_count_ GUARDED_BY(mu_);
  long arrivals_since_count_ GUARDED_BY(mu_) = 0;
  uint64_t refused_ GUARDED_BY(mu_) = 0;
};

}  // namespace robotagent::robotcloud
