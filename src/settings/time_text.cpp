/*
 * Parses and prints fixed-width date and clock texts. The public parsers check length and
 * separators first, then take the digits through shared helpers that report a bad field as -1 or
 * false. Only the conversion to a system time depends on the time zone.
 */
#include "settings/time_text.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace bw {

namespace {

// The number made of `count` ASCII digits at `pos`, or -1.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  // Fields running past the end fail here, before any character is read.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    // "07" gives 0 * 10 + 0 = 0, then 0 * 10 + 7 = 7.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool clockAt(std::string_view text, std::size_t pos, int& hour, int& minute) {
  // The clock must be the last thing in the text: at pos 11 only a 16-character text passes. This
  // also makes the read at pos + 2 stay in range.
  if (text.size() != pos + 5 || text[pos + 2] != ':') return false;
  hour = digitsAt(text, pos, 2);
  minute = digitsAt(text, pos + 3, 2);
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

}  // namespace

bool isClockTime(std::string_view text) {
  int hour, minute;
  return clockAt(text, 0, hour, minute);
}

std::optional<MonthDay> parseMonthDay(std::string_view text) {
  MonthDay date;
  if (text.size() == 10) {
    if (text[4] != '-') return std::nullopt;
    int year = digitsAt(text, 0, 4);
    if (year < 0) return std::nullopt;
    date.year = year;
    // Cuts "1990-05-20" down to "05-20", so both forms share the checks below.
    text.remove_prefix(5);
  }
  if (text.size() != 5 || text[2] != '-') return std::nullopt;
  date.month = digitsAt(text, 0, 2);
  date.day = digitsAt(text, 3, 2);
  // A non-digit field arrives as -1 and is refused by the lower bounds.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return std::nullopt;
  return date;
}

std::optional<LocalMinute> parseLocalMinute(std::string_view text) {
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ') {
    return std::nullopt;
  }
  LocalMinute m;
  m.year = digitsAt(text, 0, 4);
  m.month = digitsAt(text, 5, 2);
  m.day = digitsAt(text, 8, 2);
  // This has to precede the chrono check: year -1 is a valid chrono year, and the casts below
  // would wrap a negative month or day.
  if (m.year < 0 || m.month < 0 || m.day < 0) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(m.year),
                                   std::chrono::month(static_cast<unsigned>(m.month)),
                                   std::chrono::day(static_cast<unsigned>(m.day))};
  // Knows month lengths and leap years: 2024-02-29 passes, 2026-02-29 does not.
  if (!date.ok()) return std::nullopt;
  if (!clockAt(text, 11, m.hour, m.minute)) return std::nullopt;
  return m;
}

std::string formatLocalMinute(const LocalMinute& m) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", m.year, m.month, m.day, m.hour, m.minute);
}

SysTime toSysTime(const LocalMinute& m) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
  tm.tm_year = m.year - 1900;
  tm.tm_mon = m.month - 1;
  tm.tm_mday = m.day;
  tm.tm_hour = m.hour;
  tm.tm_min = m.minute;
  // A negative value lets mktime work out whether daylight saving time applies at that moment.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace bw
