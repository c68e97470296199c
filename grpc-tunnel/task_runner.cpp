#include "grpc-tunnel/task_runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace robotagent::grpctunnel {
namespace {

// An idle thread waits this long for new work before it ends.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(30);

class Pool {
 public:
  void Start(std::function<void()> task) {
    std::unique_lock lock(mu_);
    ++running_;
    // The thread that went idle last takes the task: its stack and caches
    // are still warm, and the others can age out.
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->task = std::move(task);
      worker->cv.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, first = std::move(task)]() mutable { Work(std::move(first)); }).detach();
  }

  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }

 private:
  // An idle thread, waiting in Work for Start to hand it a task.
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // guarded by Pool::mu_
  };

  void Work(std::function<void()> task) {
    Worker self;
    for (;;) {
      task();
      task = nullptr;  // the task's captures go before it counts as done
      std::unique_lock lock(mu_);
      if (--running_ == 0) idle_cv_.notify_all();
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, kIdleThreadLifetime, [&] { return self.task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::vector<Worker*> idle_;  // guarded by mu_; most recently idle last
  int running_ = 0;            // guarded by mu_
};

// Never destroyed: detached workers may still be waiting when the process
// ends.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void StartTask(std::function<void()> task) { ThePool().Start(std::move(task)); }
int RunningTasks() { return ThePool().Running(); }
bool WaitForIdleTasks(std::chrono::milliseconds timeout) { return ThePool().WaitIdle(timeout); }

}  // namespace robotagent::grpctunnel
