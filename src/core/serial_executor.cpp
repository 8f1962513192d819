/*
 * Lets at most one drain be posted or running at a time, marked by scheduled_. post() hands a
 * drain to the runner when the flag is clear, and drain() clears it in the same locked step that
 * finds the queue empty, so no job is left without a drain.
 */
#include "core/serial_executor.hpp"

namespace bw {

namespace {

// Jobs one drain runs before it makes way for other executors' jobs.
constexpr int kBatch = 32;

}  // namespace

SerialExecutor::SerialExecutor(Executor& runner, std::size_t capacity)
    : runner_(runner), capacity_(capacity) {}

bool SerialExecutor::post(Job job) {
  {
    std::lock_guard g(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  if (runner_.post([this] { drain(); })) return true;
  std::deque<Job> dropped;
  std::lock_guard g(mu_);
  scheduled_ = false;
  dropped.swap(queue_);
  return false;
}

void SerialExecutor::drain() {
  for (int i = 0; i < kBatch; ++i) {
    Job job;
    {
      std::lock_guard g(mu_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is free here, so a job may post to this executor itself.
    job();
  }
  // scheduled_ stays true across this hand-over, so a post() in between adds no second drain.
  if (runner_.post([this] { drain(); })) return;
  std::deque<Job> dropped;
  std::lock_guard g(mu_);
  scheduled_ = false;
  dropped.swap(queue_);
}

void SerialExecutor::close() {
  std::deque<Job> dropped;
  std::lock_guard g(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

std::size_t SerialExecutor::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

}  // namespace bw
