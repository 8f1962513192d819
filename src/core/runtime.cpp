/*
 * Ends the threads in a fixed order: stop signal, timers, tasks, then work.
 */
#include "core/runtime.hpp"

namespace bw {

Runtime::Runtime(Clock& c, RuntimeLimits limits)
    : clock(c), work(limits.workThreads, JobLength::Short), tasks(limits.taskThreads), timers(c) {}

void Runtime::stop() {
  stop_.request_stop();
  timers.stop();
  // Tasks first: they may still hand work on while they end.
  tasks.stop();
  work.stop();
}

bool Runtime::stopWithin(std::chrono::milliseconds grace) {
  using std::chrono::steady_clock;
  stop_.request_stop();
  timers.stop();
  auto until = steady_clock::now() + grace;
  bool tasksEnded = tasks.stopWithin(grace);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
  // Both pools share one grace: of 500 ms, tasks that take 300 leave work 200; an overrun gives 0,
  // not a negative wait.
  bool workEnded = work.stopWithin(std::max(left, std::chrono::milliseconds(0)));
  return tasksEnded && workEnded;
}

}  // namespace bw
