// The date and time texts of schedules, reminders and live events, read exactly:
// every field has its fixed number of ASCII digits. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace bw {

// "HH:MM" on the 24-hour clock, 00:00 to 23:59.
bool isClockTime(std::string_view text);

// A yearly date "MM-DD" or "YYYY-MM-DD": month 01 to 12, day 01 to 31 (not checked
// against the month's length, so 02-30 is accepted).
struct MonthDay {
  std::optional<int> year;
  int month = 0;
  int day = 0;
};
std::optional<MonthDay> parseMonthDay(std::string_view text);

// A local date and time to the minute, "YYYY-MM-DD HH:MM".
struct LocalMinute {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
};
// Accepts only real calendar dates and times of day (2026-02-29 is refused).
std::optional<LocalMinute> parseLocalMinute(std::string_view text);
std::string formatLocalMinute(const LocalMinute& m);
// The moment `m` names in the process's time zone.
SysTime toSysTime(const LocalMinute& m);

}  // namespace bw
