/*
 * Keeps jobs in line on a shared runner: post() queues a job and, if no drain is scheduled, posts
 * one; drain() runs a batch and posts itself again. `scheduled_` allows one drain at a time, which
 * keeps jobs from overlapping.
 */
#include "core/serial_executor.hpp"

#include <algorithm>

namespace bw {

namespace {

// Jobs one drain runs before it makes way for other executors' jobs.
constexpr int kBatch = 32;

}  // namespace

SerialExecutor::SerialExecutor(Executor& runner, std::size_t capacity, std::size_t byteCapacity)
    : runner_(runner), capacity_(capacity), byteCapacity_(byteCapacity) {}

bool SerialExecutor::post(Job job, std::size_t bytes) {
  {
    MutexLock g(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    // Subtracting avoids an overflowing sum: with 100 allowed and 70 waiting, 31 more are refused.
    // min() leaves room 0 when one oversized job already exceeds the limit.
    if (!queue_.empty() && bytes > byteCapacity_ - std::min(bytes_, byteCapacity_)) return false;
    queue_.push_back({std::move(job), bytes});
    bytes_ += bytes;
    if (scheduled_) return true;
    scheduled_ = true;
  }
  if (runner_.post([this] { drain(); })) return true;
  // Declared before the lock, so the jobs are destroyed after it is released and their destructors
  // may call back here.
  std::deque<Waiting> dropped;
  MutexLock g(mu_);
  scheduled_ = false;
  bytes_ = 0;
  dropped.swap(queue_);
  return false;
}

void SerialExecutor::drain() {
  for (int i = 0; i < kBatch; ++i) {
    Job job;
    {
      MutexLock g(mu_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      job = std::move(queue_.front().job);
      bytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    job();
  }
  if (runner_.post([this] { drain(); })) return;
  std::deque<Waiting> dropped;
  MutexLock g(mu_);
  scheduled_ = false;
  bytes_ = 0;
  dropped.swap(queue_);
}

void SerialExecutor::close() {
  std::deque<Waiting> dropped;
  MutexLock g(mu_);
  closed_ = true;
  bytes_ = 0;
  dropped.swap(queue_);
}

std::size_t SerialExecutor::waiting() const {
  MutexLock g(mu_);
  return queue_.size();
}

std::size_t SerialExecutor::waitingBytes() const {
  MutexLock g(mu_);
  return bytes_;
}

}  // namespace bw
