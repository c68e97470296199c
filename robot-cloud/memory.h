// The node's memory after a burst of work goes back to the system.
//
// glibc keeps what the process freed: after a burst of large messages
// through the gateway (a 16 MiB echo holds several copies of the message at
// once), the node kept 75-135 MiB that nothing used until malloc_trim gave
// it back. As the agent does (main.cpp's KeepMemoryReturnable), the node
// sets the allocator up at start (KeepMemoryReturnable below) and trims once
// it has been idle for about a second after a burst: the gateway and the
// tunnels' arrivals mark the node busy (NoteBusy, a relaxed atomic add), and
// one thread (MemoryReleaser) looks once per interval whether anything
// happened since it last looked; the first interval without news after
// some trims. A trim takes milliseconds on a large heap, never on a call's
// path, and at most once per burst.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/sync.h"

namespace robotagent::robotcloud {

// Within a burst glibc maps every block over 128 KiB afresh and unmaps it
// when freed, and gives the top of the heap back at every free, so each
// large message paid a page fault per 4 KiB it touched; blocks up to 32 MiB
// now come from the heap, and free gives memory back only past 64 MiB
// unused at its top. All threads share one heap, which malloc_trim gives
// back whole. Call first thing in main.
void KeepMemoryReturnable();

// The node did some work (a call's message, a tunnel's arrival). Any thread;
// never blocks.
void NoteBusy();

struct MemoryReleaserOptions {
  // How long the node stays idle before the trim; also how often it looks.
  std::chrono::milliseconds idle{1000};
  // Gives the free memory back; malloc_trim(0) when empty.
  std::function<void()> release;
};

// The thread that trims after a burst. Thread safety: Start and the
// destructor from one owner; the counts from any thread.
class MemoryReleaser {
 public:
  // nullptr when the thread cannot be started.
  static std::unique_ptr<MemoryReleaser> Start(MemoryReleaserOptions options);
  // Stops and joins the thread; returns within one interval.
  ~MemoryReleaser();
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

  // Trims done so far, and intervals looked at.
  uint64_t releases() const EXCLUDES(mu_);
  uint64_t looks() const EXCLUDES(mu_);

 private:
  explicit MemoryReleaser(MemoryReleaserOptions options) : options_(std::move(options)) {}
  void Run() EXCLUDES(mu_);

  const MemoryReleaserOptions options_;
  mutable base::Mutex mu_;
  base::CondVar stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t releases_ GUARDED_BY(mu_) = 0;
  uint64_t looks_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace robotagent::robotcloud
