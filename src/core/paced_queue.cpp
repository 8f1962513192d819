/*
 * Keeps waiting jobs in a deque with at most one release arranged at a time, marked by armed_.
 * submit() arranges it when none is; release() takes one job, stamps last_ and arranges the next
 * before running its own.
 */
#include "core/paced_queue.hpp"

namespace bw {

PacedQueue::PacedQueue(Clock& clock, Timers& timers, Executor& runner, Duration gap,
                       std::size_t capacity, std::string name)
    : clock_(clock),
      timers_(timers),
      runner_(runner),
      gap_(gap),
      capacity_(capacity),
      name_(std::move(name)) {}

bool PacedQueue::submit(Job job) {
  Job refused;  // dropped after the lock is let go: its owner may call back
  std::lock_guard g(mu_);
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(job));
  if (armed_ || armLocked()) return true;
  refused = std::move(queue_.back());
  queue_.pop_back();
  return false;
}

bool PacedQueue::armLocked() {
  // With a gap of 3 s and last_ at 10 s, a call at 12 s sets a timer for 13 s, while one at 14 s
  // posts at once.
  SteadyTime when = last_ + gap_;
  bool armed = when <= clock_.steadyNow()
                   ? runner_.post([this] { release(); })
                   : timers_.at(when, name_, runner_, [this] { release(); }) != 0;
  armed_ = armed;
  return armed;
}

void PacedQueue::release() {
  Job job;
  std::deque<Job> dropped;
  {
    std::lock_guard g(mu_);
    armed_ = false;
    // close() may have emptied the queue since this release was arranged.
    if (queue_.empty()) return;
    job = std::move(queue_.front());
    queue_.pop_front();
    last_ = clock_.steadyNow();
    if (!queue_.empty() && !armLocked()) dropped.swap(queue_);
  }
  dropped.clear();
  job();
}

void PacedQueue::close() {
  std::deque<Job> dropped;
  std::lock_guard g(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

std::size_t PacedQueue::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

SteadyTime PacedQueue::lastRelease() const {
  std::lock_guard g(mu_);
  return last_;
}

}  // namespace bw
