// The send queue on its own, over a transport that takes every write at once.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "grpc-tunnel/send_queue.h"
#include "tests/support/eventually.h"

namespace robotagent::grpctunnel {
namespace {

using namespace std::chrono_literals;

// A count that a test thread waits for on a condition.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++count_;
    changed_.NotifyAll();
  }
  int Now() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return count_;
  }
  // Waits (10 s at most) until the count is at least `n`; the count then.
  int WaitFor(int n) EXCLUDES(mu_) {
    const auto deadline = base::CondVar::Clock::now() + 10s;
    base::MutexLock lock(mu_);
    while (count_ < n && changed_.WaitUntil(mu_, deadline)) {
    }
    return count_;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
};

class CountingTransport : public ReverseTunnelClientStream {
 public:
  std::shared_ptr<Context> CallContext() override { return context_; }
  Error Recv(tunnelpb::ClientToServer*) override { return Error::EndOfStream(); }
  Error Write(const wire::OutFrame&, bool) override {
    {
      std::lock_guard lock(mu_);
      writers_.push_back(std::this_thread::get_id());
    }
    writes.Add();
    return Error();
  }
  Error CloseSend() override { return Error(); }

  // How many of the writes so far ran on `thread`.
  int WritesOn(std::thread::id thread) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(writers_.begin(), writers_.end(), thread));
  }

  Counter writes;

 private:
  std::shared_ptr<Context> context_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::thread::id> writers_;
};

// The ids of this process's threads now.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return ids;
}

// Whether thread `tid` of this process sleeps (state S: it waits for a lock,
// a condition or I/O).
bool Sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the command name, which is in parentheses.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

std::vector<SendQueue::Item> Frames(int count, size_t bytes) {
  std::vector<SendQueue::Item> items(count);
  for (auto& item : items) item.frame.head.assign(bytes, 'x');
  return items;
}

// A burst of a few MiB is followed, once the tunnel is idle, by one release
// of free memory, whichever thread wrote the burst: a handler thread
// writing inline never wakes the writer thread for the frames themselves.
TEST(SendQueueTest, ReleasesMemoryOnceAfterABurstWhoeverWroteIt) {
  for (auto mode : {SendQueue::Mode::kWrite, SendQueue::Mode::kWake}) {
    SCOPED_TRACE(mode == SendQueue::Mode::kWrite ? "handler thread writes" : "writer thread");
    auto transport = std::make_shared<CountingTransport>();
    Counter releases;
    const std::set<pid_t> before = ThreadIds();
    SendQueue queue(transport, SendQueue::kDefaultSoftLimit, SendQueue::kDefaultStallLimit,
                    [&releases] { releases.Add(); });
    ASSERT_TRUE(queue.ok());
    // An idle tunnel first: the writer thread waits, with nothing to
    // release, before the burst starts. It is the thread the queue started
    // (a sanitizer may start one of its own along with it, which sleeps too).
    std::set<pid_t> started;
    for (pid_t tid : ThreadIds()) {
      if (before.count(tid) == 0) started.insert(tid);
    }
    ASSERT_FALSE(started.empty());
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return std::all_of(started.begin(), started.end(), Sleeps); }, 10s));
    // Small pushes of 64 KiB each, as a handler streaming a large reply.
    for (int i = 0; i < 48; ++i) {
      auto pushed = queue.Push(Frames(4, 16 << 10), mode);
      ASSERT_FALSE(pushed.error);
      if (pushed.write) queue.WriteQueued();
    }
    EXPECT_EQ(releases.WaitFor(1), 1);
    EXPECT_EQ(transport->writes.Now(), 48 * 4);
    queue.Shutdown();
  }
}

// The receive loop writes a reply itself only while that is cheap and
// cannot pile up: the tunnel idle, few bytes waiting, one batch at most.
TEST(SendQueueTest, TheReceiveLoopWritesOnlyASmallReplyToAnIdleTunnel) {
  struct Case {
    const char* name;
    int held_frames;  // queued before with kHold, as a unary reply's message
    int frames;
    size_t bytes;
    int queued_meanwhile;  // 16 KiB frames a handler queues before the write
    bool caller_writes;
    int on_caller;  // writes made by the calling thread
  };
  const Case cases[] = {
      {"small reply", 1, 2, 100, 0, true, 3},
      {"reply over the inline limit", 1, 2, SendQueue::kInlineWriteBytes / 2, 0, false, 0},
      {"more frames than one batch", 0, 65, 10, 0, true, 64},
      // The frame that crosses the limit still goes: 100 bytes, 16 and 16 KiB.
      {"a handler's frames queued meanwhile", 0, 1, 100, 4, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<CountingTransport>();
    SendQueue queue(transport);
    ASSERT_TRUE(queue.ok());
    ASSERT_FALSE(queue.Push(Frames(c.held_frames, c.bytes), SendQueue::Mode::kHold).error);
    auto pushed = queue.Push(Frames(c.frames, c.bytes), SendQueue::Mode::kWriteIfIdle);
    ASSERT_FALSE(pushed.error);
    EXPECT_EQ(pushed.write, c.caller_writes);
    if (c.queued_meanwhile > 0) {
      // Somebody writes already: the handler only queues.
      ASSERT_FALSE(queue.Push(Frames(c.queued_meanwhile, 16 << 10), SendQueue::Mode::kWrite).write);
    }
    if (pushed.write) queue.WriteQueued(SendQueue::Mode::kWriteIfIdle);
    const int total = c.held_frames + c.frames + c.queued_meanwhile;
    EXPECT_EQ(transport->writes.WaitFor(total), total);
    EXPECT_EQ(transport->WritesOn(std::this_thread::get_id()), c.on_caller);
    queue.Shutdown();
  }
}

}  // namespace
}  // namespace robotagent::grpctunnel
