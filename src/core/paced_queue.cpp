/*
 * Runs jobs in order on runner_, with at least gap_ between releases, and removes those whose
 * deadline passes while they wait. submit() queues a job and arms a release if none is pending;
 * release() takes the front job and arms the next turn. A separate timer follows the earliest
 * deadline, so expiry does not wait for a turn. The queue is changed under mu_, while jobs and
 * callbacks run after it is let go.
 */
#include "core/paced_queue.hpp"

#include <algorithm>
#include <utility>

namespace bw {

PacedQueue::PacedQueue(Clock& clock, Timers& timers, Executor& runner, Duration gap,
                       std::size_t capacity, std::string name,
                       std::function<void(std::size_t)> reportExpired)
    : clock_(clock),
      timers_(timers),
      runner_(runner),
      gap_(gap),
      capacity_(capacity),
      name_(std::move(name)),
      reportExpired_(std::move(reportExpired)) {}

bool PacedQueue::submit(Job job, SteadyTime deadline, Job expired) {
  Entry refused;  // dropped after the lock is let go: its owner may call back
  MutexLock g(mu_);
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(Entry{std::move(job), deadline, std::move(expired)});
  if (deadline < expiryAt_) armExpiryLocked();
  // A pending release will arm the turns after it, so a new one is needed only when none is armed.
  if (armed_ || armLocked()) return true;
  refused = std::move(queue_.back());
  queue_.pop_back();
  return false;
}

bool PacedQueue::armLocked() {
  // With a gap of 2 s and the last release at 10 s, a job arriving at 11 s waits for a timer at 12
  // s, while one at 13 s is posted at once.
  SteadyTime when = last_ + gap_;
  bool armed = when <= clock_.steadyNow()
                   ? runner_.post([this] { release(); })
                   : timers_.at(when, name_, runner_, [this] { release(); }) != 0;
  armed_ = armed;
  return armed;
}

void PacedQueue::armExpiryLocked() {
  SteadyTime earliest = SteadyTime::max();
  // Deadlines need not follow queue order, so the whole queue is searched.
  for (const auto& entry : queue_) earliest = std::min(earliest, entry.deadline);
  if (earliest == expiryAt_) return;
  // A timer that fired meanwhile finds nothing to do; it does no harm.
  if (expiryTimer_ != 0) (void)timers_.cancel(expiryTimer_);
  expiryTimer_ = 0;
  expiryAt_ = SteadyTime::max();
  if (earliest == SteadyTime::max()) return;
  expiryTimer_ = timers_.at(earliest, name_ + " expiry", runner_, [this] { expire(); });
  // If no timer was set, expiryAt_ stays at max, so a later submit with a finite deadline tries
  // again.
  if (expiryTimer_ != 0) expiryAt_ = earliest;
}

void PacedQueue::takeExpiredLocked(SteadyTime now, std::deque<Entry>& out) {
  const std::size_t before = out.size();
  std::erase_if(queue_, [&](Entry& entry) {
    if (entry.deadline > now) return false;
    out.push_back(std::move(entry));
    return true;
  });
  const std::size_t taken = out.size() - before;
  if (taken == 0 || !reportExpired_) return;
  // Expiries within one window are added up: 3 and then 2 give a single report of 5.
  expiredUnreported_ += taken;
  if (reportArmed_) return;
  reportArmed_ = timers_.after(kExpiryReportWindow, name_ + " expiry report", runner_,
                               [this] { report(); }) != 0;
}

void PacedQueue::release() {
  Entry next;
  std::deque<Entry> expired;
  std::deque<Entry> dropped;
  {
    MutexLock g(mu_);
    armed_ = false;
    const SteadyTime now = clock_.steadyNow();
    // Expired jobs leave first, so they use up no turn; last_ moves only when a job is released.
    takeExpiredLocked(now, expired);
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
      last_ = now;
      if (!queue_.empty() && !armLocked()) dropped.swap(queue_);
    }
    armExpiryLocked();
  }
  dropped.clear();
  runExpired(expired);
  if (next.job) next.job();
}

void PacedQueue::expire() {
  std::deque<Entry> expired;
  {
    MutexLock g(mu_);
    // The timer has fired, so its id and time are cleared to let armExpiryLocked() set a new one.
    expiryTimer_ = 0;
    expiryAt_ = SteadyTime::max();
    takeExpiredLocked(clock_.steadyNow(), expired);
    armExpiryLocked();
  }
  runExpired(expired);
}

void PacedQueue::runExpired(std::deque<Entry>& expired) {
  for (auto& entry : expired) {
    if (entry.expired) entry.expired();
  }
  expired.clear();
}

void PacedQueue::report() {
  std::size_t count = 0;
  {
    MutexLock g(mu_);
    reportArmed_ = false;
    count = std::exchange(expiredUnreported_, 0);
  }
  if (count > 0) reportExpired_(count);
}

void PacedQueue::close() {
  // Declared before the lock, so the jobs are destroyed after it is released. Neither they nor
  // their expired callbacks run.
  std::deque<Entry> dropped;
  MutexLock g(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

std::size_t PacedQueue::waiting() const {
  MutexLock g(mu_);
  return queue_.size();
}

}  // namespace bw
