// Jobs that start at a steady time. When a timer is due its job is posted to the
// executor the timer names (it never runs on the timer thread itself). One
// thread waits on the clock for the earliest timer, so timers cost no thread of
// their own however many there are. Timers carry names ("connection retry",
// "join-request poller", ...) so a test can wait until one is set.
//
// Thread-safe. REQUIRES: every executor a timer names outlives the timer (or
// this object is stopped first).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

class Timers {
 public:
  using Id = std::uint64_t;

  explicit Timers(Clock& clock);
  ~Timers() { stop(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Posts `job` to `on` at `when` (at once when that has passed). Returns the
  // timer's id, 0 once stopped (the job is dropped).
  Id at(SteadyTime when, std::string name, Executor& on, Job job);
  Id after(Duration delay, std::string name, Executor& on, Job job) {
    return at(clock_.steadyNow() + delay, std::move(name), on, std::move(job));
  }

  // Runs `job` on `on` after `first`, then again `period` after each run ends,
  // until the timers stop.
  void every(Duration first, Duration period, std::string name, Executor& on,
             std::function<void()> job);

  // Drops a timer that has not fired; false when it has (or never existed).
  bool cancel(Id id);

  // Timers of that name that have not fired yet.
  std::size_t pending(std::string_view name) const;

  // The timer thread waits for the earliest timer, having seen every change
  // (for tests that move a manual clock).
  bool idle() const;

  // Drops every timer and ends the timer thread. Idempotent.
  void stop();

 private:
  struct Entry {
    Id id;
    std::string name;
    Executor* on;
    Job job;
  };

  void run(std::stop_token stop);

  Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<SteadyTime, Entry> timers_ BW_GUARDED_BY(mu_);
  Id nextId_ BW_GUARDED_BY(mu_) = 1;
  bool stopped_ BW_GUARDED_BY(mu_) = false;
  std::uint64_t generation_ BW_GUARDED_BY(mu_) = 0;  // counts changes of the earliest timer
  std::uint64_t seen_ BW_GUARDED_BY(mu_) = 0;        // the generation the thread waits on
  bool waiting_ BW_GUARDED_BY(mu_) = false;          // the thread is in its wait
  std::jthread thread_;                              // last: started once the rest exists
};

}  // namespace bw
