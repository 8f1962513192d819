// Jobs released one at a time, in the order they came, each no sooner than
// `gap` after the one before it was released. A released job runs on the runner
// and may still be running when the next is released: the gap spaces the starts.
// No thread waits with a job that waits its turn; a timer releases the next one.
// At most `capacity` jobs wait; more are refused.
//
// Thread-safe. REQUIRES: the clock, timers and runner outlive the queue, and the
// runner and timers have stopped before it is destroyed.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/thread_annotations.hpp"
#include "core/timers.hpp"

namespace bw {

class PacedQueue {
 public:
  PacedQueue(Clock& clock, Timers& timers, Executor& runner, Duration gap, std::size_t capacity,
             std::string name);
  PacedQueue(const PacedQueue&) = delete;
  PacedQueue& operator=(const PacedQueue&) = delete;

  // Queues `job`. False (and the job is dropped) when the queue is full or
  // closed, or the runner takes nothing any more.
  [[nodiscard]] bool submit(Job job);

  // Refuses jobs from now on and drops those waiting.
  void close();

  std::size_t waiting() const;
  // When the last job was released (the steady clock's epoch before the first).
  SteadyTime lastRelease() const;

 private:
  // REQUIRES: mu_ held, a job waits. Arranges the next release.
  bool armLocked();
  void release();

  Clock& clock_;
  Timers& timers_;
  Executor& runner_;
  const Duration gap_;
  const std::size_t capacity_;
  const std::string name_;
  mutable std::mutex mu_;
  std::deque<Job> queue_ BW_GUARDED_BY(mu_);
  SteadyTime last_ BW_GUARDED_BY(mu_){};
  bool armed_ BW_GUARDED_BY(mu_) = false;  // a release is arranged
  bool closed_ BW_GUARDED_BY(mu_) = false;
};

}  // namespace bw
