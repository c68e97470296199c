#include "grpc-tunnel/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace robotagent::grpctunnel {
namespace {

// An idle thread waits this long for new work before it ends.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(30);

class Pool {
 public:
  void Start(std::function<void()> task) {
    std::unique_lock lock(mu_);
    ++running_;
    queue_.push_back(std::move(task));
    if (idle_ > static_cast<int>(queue_.size()) - 1) {
      work_cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { Work(); }).detach();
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
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = work_cv_.wait_for(lock, kIdleThreadLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the task's captures go before it counts as done
      lock.lock();
      if (--running_ == 0) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  int running_ = 0;                          // guarded by mu_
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
