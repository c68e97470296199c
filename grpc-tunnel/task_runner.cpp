#include "grpc-tunnel/task_runner.h"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace robotagent::grpctunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Short tasks that run at once on threads of their own; past this they
// queue for the next free thread.
const int kShortParallel = std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
// A queue whose first task has waited this long gets another thread.
constexpr auto kQueueStall = std::chrono::milliseconds(20);

class Pool {
 public:
  bool Start(std::function<void()> task, bool long_running) {
    base::MutexLock lock(mu_);
    if (long_running && long_running_ >= kMaxThreads - kReservedForShort) return false;
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      Admit(long_running);
      worker->task = std::move(task);
      worker->long_running = long_running;
      worker->cv.NotifyOne();
      return true;
    }
    // A short task gets a new thread only while few short tasks run, or
    // when the queue has stopped moving (its tasks may block): more threads
    // than that would only take turns on the same cores.
    const bool spawn = long_running || running_ - long_running_ < kShortParallel ||
                       (!queue_.empty() && Clock::now() - queue_.front().since > kQueueStall);
    if (spawn && threads_ < kMaxThreads && Spawn(task, long_running)) {
      Admit(long_running);
      return true;
    }
    // A short task waits for the next free thread, if there is any thread
    // at all.
    if (long_running || threads_ == 0) return false;
    Admit(false);
    queue_.push_back({std::move(task), Clock::now()});
    return true;
  }

  TaskRunnerStats Stats() {
    base::MutexLock lock(mu_);
    return {threads_, running_, long_running_};
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    const auto deadline = base::CondVar::Clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (running_ != 0) {
      if (!idle_cv_.WaitUntil(mu_, deadline)) return running_ == 0;
    }
    return true;
  }

 private:
  // An idle thread waits in Work for Start to hand it a task.
  struct Worker {
    base::CondVar cv;
    std::function<void()> task;  // guarded by Pool::mu_
    bool long_running = false;   // guarded by Pool::mu_
  };

  void Admit(bool long_running) REQUIRES(mu_) {
    ++running_;
    if (long_running) ++long_running_;
  }

  // Starts a thread that runs `task` first. False when the system refuses a
  // thread (EAGAIN under a task limit, for one).
  bool Spawn(std::function<void()>& task, bool long_running) REQUIRES(mu_) {
    auto first = std::make_shared<std::function<void()>>(std::move(task));
    try {
      std::thread([this, first, long_running] { Work(std::move(*first), long_running); })
          .detach();
    } catch (const std::system_error&) {
      task = std::move(*first);  // still the caller's to queue or drop
      return false;
    }
    ++threads_;
    return true;
  }

  void Finished(bool long_running) REQUIRES(mu_) {
    --running_;
    if (long_running) --long_running_;
    if (running_ == 0) {
      idle_cv_.NotifyAll();
      trimmed_ = false;
    }
  }

  void Work(std::function<void()> task, bool long_running) {
    Worker self;
    for (;;) {
      task();
      task = nullptr;  // the task's captures go before it counts as finished
      base::MutexLock lock(mu_);
      Finished(long_running);
      if (!queue_.empty()) {
        task = std::move(queue_.front().task);
        queue_.pop_front();
        long_running = false;
        continue;
      }
      if (!WaitForTask(self)) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --threads_;
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
      long_running = self.long_running;
    }
  }

  // Parks `self` on the idle list until Start hands it a task (true) or it
  // has been idle for kIdleExit (false). The first thread to find the whole
  // pool idle for kTrimAfter returns the allocator's free memory.
  bool WaitForTask(Worker& self) REQUIRES(mu_) {
    idle_.push_back(&self);
    const auto start = base::CondVar::Clock::now();
    const auto exit_at = start + kIdleExit;
    auto wake_at = std::min(exit_at, start + kTrimAfter);
    while (self.task == nullptr) {
      if (self.cv.WaitUntil(mu_, wake_at)) continue;
      if (base::CondVar::Clock::now() >= exit_at) return false;
      if (running_ == 0 && !trimmed_) {
        trimmed_ = true;
        mu_.Unlock();
        ReleaseFreeMemory();
        mu_.Lock();
      }
      wake_at = exit_at;
    }
    return true;
  }

  base::Mutex mu_;
  base::CondVar idle_cv_;  // signalled when running_ drops to zero
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // most recently idle last
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  int long_running_ GUARDED_BY(mu_) = 0;
  bool trimmed_ GUARDED_BY(mu_) = true;  // nothing to give back since the last idle trim
};

// Never destroyed: detached threads may still be parked when the process
// ends.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void ReleaseFreeMemory() { malloc_trim(0); }

bool StartTask(std::function<void()> task) { return ThePool().Start(std::move(task), false); }
bool StartLongRunningTask(std::function<void()> task) {
  return ThePool().Start(std::move(task), true);
}
TaskRunnerStats CurrentTaskRunnerStats() { return ThePool().Stats(); }
bool WaitForIdleTasks(std::chrono::milliseconds timeout) { return ThePool().WaitIdle(timeout); }

}  // namespace robotagent::grpctunnel
