// Local time on Windows: the C runtime's conversion, which follows the TZ
// variable when set and the system's zone otherwise.
#include <ctime>

#include "core/local_time.hpp"

namespace bw {

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_s(&local, &secs);
  // The offset is the local fields read back as if they were UTC, minus the time.
  std::time_t asUtc = _mkgmtime(&local);
  return LocalTime{.year = local.tm_year + 1900,
                   .month = local.tm_mon + 1,
                   .day = local.tm_mday,
                   .hour = local.tm_hour,
                   .minute = local.tm_min,
                   .second = local.tm_sec,
                   .utcOffsetSeconds = static_cast<long>(asUtc - secs)};
}

}  // namespace bw
