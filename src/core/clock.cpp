#include "core/clock.hpp"

namespace bw {

bool Clock::sleepUntil(SysTime until, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  waitUntil(lock, cv, until, stop, [] { return false; });
  return !stop.stop_requested();
}

bool RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          SysTime until, std::stop_token stop, const std::function<bool()>& ready) {
  return cv.wait_until(lock, stop, until, ready);
}

}  // namespace bw
