// Local time on POSIX: localtime_r under the TZ variable (else the system's zone).
#include <ctime>

#include "core/local_time.hpp"

namespace bw {

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .utcOffsetSeconds = tm.tm_gmtoff};
}

}  // namespace bw
