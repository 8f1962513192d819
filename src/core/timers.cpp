/*
 * Keeps the set timers in a map ordered by due time, and runs one thread that takes the due ones
 * out and posts their jobs. Setting a new earliest timer raises a counter and notifies, so the
 * thread works out its wait again; idle() compares the same counter. A repeating timer is a job
 * that sets its own successor, so the chain ends once at() refuses it.
 */
#include "core/timers.hpp"

#include <memory>
#include <vector>

namespace bw {

namespace {

using namespace std::chrono_literals;

// How long the timer thread waits when no timer is set (it waits again after).
constexpr Duration kIdleWait = 24h;

}  // namespace

Timers::Timers(Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

Timers::Id Timers::at(SteadyTime when, std::string name, Executor& on, Job job) {
  MutexLock g(mu_);
  if (stopped_) return 0;
  Id id = nextId_++;
  // An equal time is not earlier: the thread already wakes then, and the multimap keeps equal
  // times in the order set.
  bool earliest = timers_.empty() || when < timers_.begin()->first;
  timers_.emplace(when, Entry{id, std::move(name), &on, std::move(job)});
  if (earliest) {
    ++generation_;
    changed_.notify_all();
  }
  return id;
}

namespace {

// One run of a repeating timer, which sets the next one when it is done.
struct Repeat {
  Timers* timers;
  Duration period;
  std::string name;
  Executor* on;
  std::shared_ptr<std::function<void()>> job;

  void operator()() const {
    (*job)();
    // Set only after the job returns, so its runs never overlap: a 3 s run with a 10 s period
    // starts at least 13 s apart.
    timers->after(period, name, *on, *this);
  }
};

}  // namespace

void Timers::every(Duration first, Duration period, std::string name, Executor& on,
                   std::function<void()> job) {
  Repeat run{this, period, name, &on, std::make_shared<std::function<void()>>(std::move(job))};
  after(first, std::move(name), on, std::move(run));
}

bool Timers::cancel(Id id) {
  // Declared before the lock, so the job is destroyed after mu_ is released.
  Job dropped;
  MutexLock g(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      dropped = std::move(it->second.job);
      // The thread is not woken for this; at the old time it finds nothing due and waits again.
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Timers::pending(std::string_view name) const {
  MutexLock g(mu_);
  std::size_t n = 0;
  for (const auto& [when, entry] : timers_) n += entry.name == name ? 1 : 0;
  return n;
}

void Timers::stop() {
  std::multimap<SteadyTime, Entry> dropped;
  {
    MutexLock g(mu_);
    stopped_ = true;
    dropped.swap(timers_);
  }
  thread_.request_stop();
  // A thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Timers::run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    SteadyTime now = clock_.steadyNow();
    std::vector<Entry> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (!due.empty()) {
      // Released so that posting, or destroying a job, may call back into the timers.
      lock.unlock();
      for (auto& entry : due) (void)entry.on->post(std::move(entry.job));
      due.clear();
      lock.lock();
      continue;
    }
    SteadyTime until = timers_.empty() ? now + kIdleWait : timers_.begin()->first;
    // If this takes 3, a new earliest timer makes generation_ 4, which ends the wait and keeps
    // idle() false until the thread comes round.
    seen_ = generation_;
    waiting_ = true;
    clock_.waitUntil(
        mu_, changed_, until, stop, [&]() BW_REQUIRES(mu_) { return generation_ != seen_; },
        "timers");
    waiting_ = false;
  }
}

bool Timers::idle() const {
  MutexLock g(mu_);
  return stopped_ || (waiting_ && seen_ == generation_);
}

}  // namespace bw
