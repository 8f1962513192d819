// Runs its jobs one at a time, in the order they were posted, on another
// executor (a pool): a job starts only after the one before it has ended, and
// no thread is held while none is waiting. At most `capacity` jobs wait, and
// jobs posted with a size wait only while their sizes add up to at most
// `byteCapacity`; more are refused, so a flood cannot take memory without
// bound (a job of any size is taken when none waits).
//
// Thread-safe. REQUIRES: the runner outlives this executor and has stopped (or
// runs none of its jobs any more) before it is destroyed.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>

#include "core/executor.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

class SerialExecutor final : public Executor {
 public:
  SerialExecutor(Executor& runner, std::size_t capacity,
                 std::size_t byteCapacity = std::numeric_limits<std::size_t>::max());
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False when `capacity` jobs wait already, after close(), or when the runner
  // refuses to run it.
  [[nodiscard]] bool post(Job job) override { return post(std::move(job), 0); }
  // The same for a job that holds about `bytes` (its data included); also false
  // when jobs wait and the bytes waiting would exceed `byteCapacity`.
  [[nodiscard]] bool post(Job job, std::size_t bytes);

  // Refuses new jobs from now on and drops those waiting; a running job ends as
  // it would.
  void close();

  // Jobs waiting to start, and the bytes they were posted with.
  std::size_t waiting() const;
  std::size_t waitingBytes() const;

 private:
  // Runs waiting jobs, a batch at a time so that other executors on the same
  // runner get their turn.
  void drain();

  struct Waiting {
    Job job;
    std::size_t bytes = 0;
  };

  Executor& runner_;
  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  mutable Mutex mu_;
  std::deque<Waiting> queue_ BW_GUARDED_BY(mu_);
  std::size_t bytes_ BW_GUARDED_BY(mu_) = 0;   // sum of the waiting jobs' bytes
  bool scheduled_ BW_GUARDED_BY(mu_) = false;  // a drain is queued on the runner or running
  bool closed_ BW_GUARDED_BY(mu_) = false;
};

}  // namespace bw
