// Runs each tunnelled call's handler in a task of its own. Threads are
// kept for a while after their task ends and reused, so a call does not pay
// for creating a thread; there is no limit on how many run at once (a
// handler may block for the life of its call).
#pragma once

#include <chrono>
#include <functional>

namespace robotagent::grpctunnel {

// Starts `task` on a thread of the process-wide pool. Never blocks on other
// tasks.
void StartTask(std::function<void()> task);

// The number of tasks started and not yet finished.
int RunningTasks();

// Waits until no task is running or the timeout passes; true when idle.
// For tests and orderly shutdown.
bool WaitForIdleTasks(std::chrono::milliseconds timeout);

}  // namespace robotagent::grpctunnel
