/*
 * Builds a stoppable sleep and the real clock's wait on condition variables. sleepUntil waits with
 * a private mutex and a condition that is never true, so only the deadline or a stop request ends
 * it.
 */
#include "core/clock.hpp"

#include "core/executor.hpp"

namespace bw {

bool Clock::sleepUntil(SteadyTime until, std::stop_token stop, std::string_view name) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  waitUntil(
      lock, cv, until, stop, [] { return false; }, name);
  return !stop.stop_requested();
}

bool RealClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                     SteadyTime until, std::stop_token stop, const std::function<bool()>& ready,
                     std::string_view) {
  ParkedScope parked;
  return cv.wait_until(lock, stop, until, ready);
}

}  // namespace bw
