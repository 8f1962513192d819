#include "core/clock.hpp"

#include "core/executor.hpp"

#include <ctime>

#include <fmt/format.h>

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

namespace {

std::tm localTm(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string localDate(SysTime t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string localTimeOfDay(SysTime t) {
  std::tm tm = localTm(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace bw
