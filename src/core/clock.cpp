#include "core/clock.hpp"

#include "core/executor.hpp"

namespace bw {

bool Clock::sleepUntil(SteadyTime until, std::stop_token stop, std::string_view name) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  waitUntil(
      mu, cv, until, stop, [] { return false; }, name);
  return !stop.stop_requested();
}

bool RealClock::wait(Mutex& mu, std::condition_variable_any& cv, SteadyTime until,
                     std::stop_token stop, const std::function<bool()>& ready, std::string_view) {
  ParkedScope parked;
  return cv.wait_until(mu, stop, until, ready);
}

}  // namespace bw
