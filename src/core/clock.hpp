// Time. Two time lines: the wall clock (dates, minutes of the day, daily
// roll-overs, time stamps that are shown or stored) and a steady clock that
// never jumps (every wait, interval, pause and time limit). Every wait of the
// program goes through a Clock and ends on a stop signal, so tests run timed
// behaviour in virtual time on a manual clock and shutting down ends every wait
// at once. Thread-safe: any thread may read the time or wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/local_time.hpp"
#include "core/mutex.hpp"

namespace bw {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time: local dates and times of day derive from it. It may jump
  // when the system's clock is set; nothing waits on it.
  virtual SysTime now() const = 0;
  // Monotonic time for waits and intervals.
  virtual SteadyTime steadyNow() const = 0;

  // Waits on `cv`, holding `mu`, until `ready()` holds, the steady
  // time `until` comes, or `stop` is requested; returns ready(). The lock is
  // released while waiting, as with any condition variable. `name` says what the
  // wait is for, so a test can wait until a named wait has begun. While waiting,
  // the thread counts as parked for the executor it runs on (executor.hpp).
  bool waitUntil(Mutex& mu, std::condition_variable_any& cv, SteadyTime until, std::stop_token stop,
                 const std::function<bool()>& ready, std::string_view name = {}) BW_REQUIRES(mu) {
    return wait(mu, cv, until, std::move(stop), ready, name);
  }
  bool waitFor(Mutex& mu, std::condition_variable_any& cv, Duration d, std::stop_token stop,
               const std::function<bool()>& ready, std::string_view name = {}) BW_REQUIRES(mu) {
    return waitUntil(mu, cv, steadyNow() + d, std::move(stop), ready, name);
  }

  // Sleeps until `until` or until `stop` is requested. False when stopped.
  bool sleepUntil(SteadyTime until, std::stop_token stop, std::string_view name = {});
  bool sleepFor(Duration d, std::stop_token stop, std::string_view name = {}) {
    return sleepUntil(steadyNow() + d, std::move(stop), name);
  }

 protected:
  // The wait itself. Implementations mark the thread parked (ParkedScope) for
  // as long as it waits.
  virtual bool wait(Mutex& mu, std::condition_variable_any& cv, SteadyTime until,
                    std::stop_token stop, const std::function<bool()>& ready, std::string_view name)
      BW_REQUIRES(mu) = 0;
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool wait(Mutex& mu, std::condition_variable_any& cv, SteadyTime until, std::stop_token stop,
            const std::function<bool()>& ready, std::string_view name) BW_REQUIRES(mu) override;
};

// The steady time by which a request must be done, and the stop signal that
// ends it sooner (the program shutting down, an attempt given up).
class Deadline {
 public:
  Deadline(const Clock& clock, Duration limit, std::stop_token stop = {})
      : clock_(&clock), at_(clock.steadyNow() + limit), stop_(std::move(stop)) {}

  SteadyTime at() const { return at_; }
  const std::stop_token& stop() const { return stop_; }
  bool expired() const { return stop_.stop_requested() || clock_->steadyNow() >= at_; }
  Duration remaining() const {
    if (stop_.stop_requested()) return Duration::zero();
    auto left = at_ - clock_->steadyNow();
    return left > Duration::zero() ? left : Duration::zero();
  }

 private:
  const Clock* clock_;
  SteadyTime at_;
  std::stop_token stop_;
};

// A time point as Unix milliseconds, and back.
inline std::int64_t unixMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline SysTime fromUnixMs(std::int64_t ms) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::milliseconds(ms)));
}

// The local date of now.
inline std::string today(const Clock& clock) { return localDate(clock.now()); }

}  // namespace bw
