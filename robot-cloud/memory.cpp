/*
 * Counts work in one process-wide atomic, which a background thread compares with the value it
 * last saw to decide when to trim the heap.
 */
#include "robot-cloud/memory.h"

#include <malloc.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace robotagent::robotcloud {

namespace {

std::atomic<uint64_t> busy{0};

}  // namespace

void KeepMemoryReturnable() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void NoteBusy() { busy.fetch_add(1, std::memory_order_relaxed); }

std::unique_ptr<MemoryReleaser> MemoryReleaser::Start(MemoryReleaserOptions options) {
  if (!options.release) options.release = [] { malloc_trim(0); };
  std::unique_ptr<MemoryReleaser> releaser(new MemoryReleaser(std::move(options)));
  try {
    releaser->thread_ = std::thread([raw = releaser.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return releaser;
}

MemoryReleaser::~MemoryReleaser() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    stop_cv_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

uint64_t MemoryReleaser::releases() const {
  base::MutexLock lock(mu_);
  return releases_;
}

uint64_t MemoryReleaser::looks() const {
  base::MutexLock lock(mu_);
  return looks_;
}

void MemoryReleaser::Run() {
  // Work counted before this load is taken as seen and leads to no trim.
  uint64_t seen = busy.load(std::memory_order_relaxed);
  bool worked = false;  // busy since the last trim
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // Fixed before the wait loop, so a spurious wake-up does not lengthen the interval.
      const auto wake = base::CondVar::Clock::now() + options_.idle;
      while (!stopping_) {
        if (!stop_cv_.WaitUntil(mu_, wake)) break;
      }
      if (stopping_) return;
    }
    const uint64_t now = busy.load(std::memory_order_relaxed);
    bool release = false;
    // With an idle time of 1000 ms, work at 0.3 s is noticed at 1 s and trimmed at 2 s if nothing
    // follows; later quiet looks find worked false.
    if (now != seen) {
      seen = now;
      worked = true;
    } else if (worked) {
      worked = false;
      release = true;
    }
    // Runs without mu_, so a slow trim does not hold up readers of the counts.
    if (release) options_.release();
    base::MutexLock lock(mu_);
    ++looks_;
    if (release) ++releases_;
  }
}

}  // namespace robotagent::robotcloud
