// Runs its jobs one at a time, in the order they were posted, on another
// executor (a pool): a job starts only after the one before it has ended, and
// no thread is held while none is waiting. At most `capacity` jobs wait; more
// are refused, so a flood cannot take memory without bound.
//
// Thread-safe. REQUIRES: the runner outlives this executor and has stopped (or
// runs none of its jobs any more) before it is destroyed.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "core/executor.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

class SerialExecutor final : public Executor {
 public:
  SerialExecutor(Executor& runner, std::size_t capacity);
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False when `capacity` jobs wait already, after close(), or when the runner
  // refuses to run it.
  [[nodiscard]] bool post(Job job) override;

  // Refuses new jobs from now on and drops those waiting; a running job ends as
  // it would.
  void close();

  // Jobs waiting to start.
  std::size_t waiting() const;

 private:
  // Runs waiting jobs, a batch at a time so that other executors on the same
  // runner get their turn.
  void drain();

  Executor& runner_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Job> queue_ BW_GUARDED_BY(mu_);
  bool scheduled_ BW_GUARDED_BY(mu_) = false;  // a drain is queued on the runner or running
  bool closed_ BW_GUARDED_BY(mu_) = false;
};

}  // namespace bw
