// The Chinese lunar calendar from 1900-01-31 (the lunar new year of 1900) to
// 2101-01-28: a table of 201 lunar years and the conversion of a local date into
// its lunar year, month and day. Days outside that range have no lunar date.
// Pure functions over constant data; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/clock.hpp"

namespace bw {

// One lunar year.
struct LunarYear {
  std::int32_t start;      // its new year, in days from 1900-01-31
  std::uint8_t leapMonth;  // 0: none; L: a leap month follows month L
  // Bit i (from the least significant) set: the i-th month of the year, the leap
  // month counted in its place, has 30 days, else 29. 13 months with a leap month.
  std::uint16_t monthBits;
};

inline constexpr int kLunarFirstYear = 1900;
inline constexpr int kLunarYearCount = 201;
inline constexpr std::int32_t kLunarEndDay = 73412;  // 2101-01-29, the first day without

// The years 1900 to 2100, in order.
std::span<const LunarYear> lunarYears();

struct LunarDate {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 30
  bool leap = false;
};

// Days from 1900-01-31 to the civil date `date` (negative before it).
std::int64_t daysSinceEpoch(std::chrono::year_month_day date);
// The same for the local date of `t`.
std::int64_t daysSinceEpoch(SysTime t);

// The lunar date of a day counted from 1900-01-31; nothing outside the table.
std::optional<LunarDate> lunarOfDay(std::int64_t day);
// The lunar date of the local date of `t`.
std::optional<LunarDate> solarToLunar(SysTime t);

// Days of the regular month `month` (1 to 12) of lunar year `year`; 0 when the
// year is not in the table.
int lunarMonthDays(int year, int month);

}  // namespace bw
