// Time. Every wait in the program goes through a Clock, so tests can run timed
// behaviour (pacing, cooldowns, schedules, retries) on a ManualClock in virtual
// time. Thread-safe: any thread may read the time or wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/local_time.hpp"

namespace bw {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (local dates and times derive from it).
  virtual SysTime now() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true, the time
  // `until` has come, or `stop` is requested. Returns ready(). The lock may be
  // released and taken again meanwhile, as with any condition variable.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         SysTime until, std::stop_token stop,
                         const std::function<bool()>& ready) = 0;

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
               std::stop_token stop, const std::function<bool()>& ready) {
    return waitUntil(lock, cv, now() + d, std::move(stop), ready);
  }

  // Sleeps until `until` or until `stop` is requested. Returns false when stopped.
  bool sleepUntil(SysTime until, std::stop_token stop = {});
  bool sleepFor(Duration d, std::stop_token stop = {}) { return sleepUntil(now() + d, stop); }
};

// The system's clock.
class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, SysTime until,
                 std::stop_token stop, const std::function<bool()>& ready) override;
};

// A point in time by which a request must be done.
class Deadline {
 public:
  Deadline(const Clock& clock, Duration limit) : clock_(&clock), at_(clock.now() + limit) {}
  SysTime at() const { return at_; }
  bool expired() const { return clock_->now() >= at_; }
  Duration remaining() const {
    auto left = at_ - clock_->now();
    return left > Duration::zero() ? left : Duration::zero();
  }

 private:
  const Clock* clock_;
  SysTime at_;
};

// A time point as Unix milliseconds, and back.
inline std::int64_t unixMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline SysTime fromUnixMs(std::int64_t ms) {
  return SysTime(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

// The local date of now.
inline std::string today(const Clock& clock) { return localDate(clock.now()); }

}  // namespace bw
