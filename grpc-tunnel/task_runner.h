// The threads that run tunnelled calls' handlers: one process-wide pool with
// a fixed upper bound, so the cloud never decides how many threads the robot
// runs.
//
// Two kinds of task:
//  - short tasks (a unary or server-streaming handler, which starts once its
//    request is complete) run at once while few run (twice the cores, at
//    least 4), then queue and run in order on whichever thread is free; a
//    queue that stops moving for 20 ms (its tasks block) gets another thread;
//    they never fail for want of a thread while the pool has any;
//  - long-running tasks (a client- or bidi-streaming handler, which waits on
//    the cloud for the life of its call) get a thread of their own at once or
//    are refused, and may hold at most kMaxThreads - kReservedForShort threads,
//    so that short tasks always find threads.
//
// Threads are started on demand, reused (the most recently idle first, its
// stack and caches still warm), and end after kIdleExit without work. When
// the pool has been idle for kTrimAfter, the memory allocator is asked to
// give its free memory back to the system, so that a burst of large calls
// does not leave the robot's memory taken for good.
//
// Thread-safety: every function may be called from any thread. A task may
// start other tasks.
#pragma once

#include <chrono>
#include <functional>

namespace robotagent::grpctunnel {

inline constexpr int kMaxThreads = 128;
inline constexpr int kReservedForShort = 16;
inline constexpr std::chrono::seconds kIdleExit{10};
inline constexpr std::chrono::seconds kTrimAfter{1};

// Queues a short task. False only when the pool has no thread and cannot
// start one (the system refused a new thread); the task is then dropped.
bool StartTask(std::function<void()> task);

// Starts a long-running task on a thread at once. False (the task is
// dropped) when the long-running tasks already hold their share of the pool
// or the system refused a new thread.
bool StartLongRunningTask(std::function<void()> task);

struct TaskRunnerStats {
  int threads = 0;       // alive, busy or idle
  int running = 0;       // tasks started (queued or running) and not finished
  int long_running = 0;  // long-running tasks not finished
};
TaskRunnerStats CurrentTaskRunnerStats();

// Gives the memory allocator's free memory back to the system (malloc_trim).
// Called by whatever goes idle after a burst (the pool, a tunnel's writer);
// takes some milliseconds on a large heap, so never on a call's path.
void ReleaseFreeMemory();

// Waits until no task is queued or running, or the timeout passes; true when
// idle. For tests and orderly shutdown.
bool WaitForIdleTasks(std::chrono::milliseconds timeout);

}  // namespace robotagent::grpctunnel
