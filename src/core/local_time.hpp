// Local (wall-clock) time: a time point seen in the process's time zone. The
// conversion is the platform's (src/desktop/<platform>/local_time_<platform>.cpp,
// chosen by the build); the texts are made here from its fields. Tests pin the
// zone with TZ. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace bw {

struct LocalTime {
  int year = 0;               // e.g. 2026
  int month = 0;              // 1 to 12
  int day = 0;                // 1 to 31
  int hour = 0;               // 0 to 23
  int minute = 0;             // 0 to 59
  int second = 0;             // 0 to 60 (a leap second)
  long utcOffsetSeconds = 0;  // east of UTC, daylight saving included
};

// `t` in the process's time zone.
LocalTime localTime(std::chrono::system_clock::time_point t);

// Local date "YYYY-MM-DD" of a time point.
std::string localDate(std::chrono::system_clock::time_point t);
// Local time of day "HH:MM:SS".
std::string localTimeOfDay(std::chrono::system_clock::time_point t);

}  // namespace bw
