// The program's threads, bounded whatever the load: a pool for work (the
// accounts' serial executors, sends, WhatsApp requests, file writes), a pool for
// tasks that wait on that work (broadcasts, join-request polls, unlinking, the
// media cleaner), the timers, and the stop signal that ends every wait. A task
// waits on work and never on another task, and work never waits on work except
// on a clock, so neither pool can run out of threads for what it waits on.
// Work is short (JobLength::Short): a job ends soon or waits on a clock, so a
// message reaching ten accounts is handled by a thread or two, not ten woken.
//
// Thread-safe. stop() and stopWithin() must not be called from the runtime's
// own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "core/clock.hpp"
#include "core/thread_pool.hpp"
#include "core/timers.hpp"

namespace bw {

struct RuntimeLimits {
  std::size_t workThreads = 16;
  std::size_t taskThreads = 16;
};

class Runtime {
 public:
  explicit Runtime(Clock& clock, RuntimeLimits limits = {});
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Requests stop (every wait on token() ends), drops the timers and the jobs
  // not started, and joins every thread. Idempotent.
  void stop();
  // Like stop(), but gives running jobs at most `grace` (real time) in all.
  // False when some did not end: the process must then end without destroying
  // the runtime or anything its jobs use.
  [[nodiscard]] bool stopWithin(std::chrono::milliseconds grace);

  // Requests stop only: every wait on token() ends, nothing is joined. For the
  // first step of an orderly end, before the parts that wait on the runtime
  // (the panel's requests) are stopped.
  void requestStop() { stop_.request_stop(); }

  std::stop_token token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // Nothing queued anywhere and every running job parked on the clock.
  bool idle() const { return timers.idle() && tasks.idle() && work.idle(); }

  Clock& clock;
  ThreadPool work;
  ThreadPool tasks;
  Timers timers;

 private:
  std::stop_source stop_;
};

}  // namespace bw
