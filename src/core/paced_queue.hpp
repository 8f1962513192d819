// Jobs released one at a time, in the order they came, each no sooner than
// `gap` after the one before it was released. A released job runs on the runner
// and may still be running when the next is released: the gap spaces the starts.
// No thread waits with a job that waits its turn; a timer releases the next one.
// At most `capacity` jobs wait; more are refused.
//
// A job may carry a deadline: one whose deadline passes while it waits leaves
// the queue then, without its turn (a timer watches the earliest deadline). Its
// `expired` handler runs instead, on the runner, and the gap does not count it,
// so the jobs after it start as if it had never been queued. Such drops are reported together: the
// first opens a window of kExpiryReportWindow, at whose end `reportExpired` gets the count once.
//
// Thread-safe. REQUIRES: the clock, timers and runner outlive the queue, and the
// runner and timers have stopped before it is destroyed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "core/timers.hpp"

namespace bw {

// How long expiry drops are gathered before they are reported as one.
inline constexpr Duration kExpiryReportWindow = std::chrono::seconds(10);

class PacedQueue {
 public:
  // `reportExpired` may be empty.
  PacedQueue(Clock& clock, Timers& timers, Executor& runner, Duration gap, std::size_t capacity,
             std::string name, std::function<void(std::size_t)> reportExpired = {});
  PacedQueue(const PacedQueue&) = delete;
  PacedQueue& operator=(const PacedQueue&) = delete;

  // Queues `job`. False (and the job is dropped) when the queue is full or
  // closed, or the runner takes nothing any more.
  [[nodiscard]] bool submit(Job job) { return submit(std::move(job), SteadyTime::max(), {}); }
  // The same for a job that is worth starting only before `deadline`; when its
  // turn comes later, `expired` (may be empty) runs instead and the job is
  // dropped without running.
  [[nodiscard]] bool submit(Job job, SteadyTime deadline, Job expired);

  // Refuses jobs from now on and drops those waiting.
  void close();

  std::size_t waiting() const;

 private:
  struct Entry {
    Job job;
    SteadyTime deadline;
    Job expired;
  };

  // Arranges the next release. REQUIRES: a job waits.
  bool armLocked() BW_REQUIRES(mu_);
  // Moves the waiting jobs whose deadline has passed into `out` and counts them
  // for the report.
  void takeExpiredLocked(SteadyTime now, std::deque<Entry>& out) BW_REQUIRES(mu_);
  // Watches the earliest deadline of the waiting jobs.
  void armExpiryLocked() BW_REQUIRES(mu_);
  void release();
  void expire();  // the deadline timer's job
  static void runExpired(std::deque<Entry>& expired);
  void report();

  Clock& clock_;
  Timers& timers_;
  Executor& runner_;
  const Duration gap_;
  const std::size_t capacity_;
  const std::string name_;
  const std::function<void(std::size_t)> reportExpired_;
  mutable Mutex mu_;
  std::deque<Entry> queue_ BW_GUARDED_BY(mu_);
  SteadyTime last_ BW_GUARDED_BY(mu_){};
  bool armed_ BW_GUARDED_BY(mu_) = false;  // a release is arranged
  bool closed_ BW_GUARDED_BY(mu_) = false;
  SteadyTime expiryAt_ BW_GUARDED_BY(mu_) = SteadyTime::max();  // the deadline timer's time
  Timers::Id expiryTimer_ BW_GUARDED_BY(mu_) = 0;
  std::size_t expiredUnreported_ BW_GUARDED_BY(mu_) = 0;
  bool reportArmed_ BW_GUARDED_BY(mu_) = false;  // the report window is open
};

}  // namespace bw
