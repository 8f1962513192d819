/*
 * Finds a lunar date by counting days: a local date becomes a number of days from the epoch, a
 * binary search over the year table gives the lunar year, and month lengths are taken off one by
 * one until the remainder falls inside a month.
 */
#include "outreach/lunar.hpp"

#include <algorithm>

#include "core/local_time.hpp"

namespace bw {

namespace {

constexpr std::chrono::sys_days kEpoch = std::chrono::sys_days(std::chrono::year_month_day{
    std::chrono::year(1900), std::chrono::January, std::chrono::day(31)});

int monthCount(const LunarYear& y) { return y.leapMonth == 0 ? 12 : 13; }

int monthLength(const LunarYear& y, int index) { return 29 + ((y.monthBits >> index) & 1); }

}  // namespace

std::int64_t daysSinceEpoch(std::chrono::year_month_day date) {
  return (std::chrono::sys_days(date) - kEpoch).count();
}

std::int64_t daysSinceEpoch(SysTime t) {
  LocalTime local = localTime(t);
  return daysSinceEpoch(std::chrono::year_month_day{
      std::chrono::year(local.year), std::chrono::month(static_cast<unsigned>(local.month)),
      std::chrono::day(static_cast<unsigned>(local.day))});
}

std::optional<LunarDate> lunarOfDay(std::int64_t n) {
  if (n < 0 || n >= kLunarEndDay) return std::nullopt;
  auto years = lunarYears();
  // Finds the first year that starts after n, so the one before it holds n. A day equal to a
  // year's start belongs to that year, and the range check above rules out days before the first.
  auto next = std::upper_bound(years.begin(), years.end(), n,
                               [](std::int64_t day, const LunarYear& y) { return day < y.start; });
  const LunarYear& y = *(next - 1);
  std::int64_t d = n - y.start;
  for (int i = 0; i < monthCount(y); ++i) {
    int length = monthLength(y, i);
    // With months of 29 and 30 days, d = 40 leaves 11 after the first, which is day 12 of the
    // second.
    if (d < length) {
      LunarDate out{.year = kLunarFirstYear + static_cast<int>(next - 1 - years.begin()),
                    .day = static_cast<int>(d) + 1};
      const int leap = y.leapMonth;
      // With leapMonth 4, index 3 is month 4, index 4 is leap month 4 and index 5 is month 5.
      if (leap == 0 || i < leap) {
        out.month = i + 1;
      } else if (i == leap) {
        out.month = leap;
        out.leap = true;
      } else {
        out.month = i;
      }
      return out;
    }
    d -= length;
  }
  return std::nullopt;
}

std::optional<LunarDate> solarToLunar(SysTime t) { return lunarOfDay(daysSinceEpoch(t)); }

int lunarMonthDays(int year, int month) {
  if (year < kLunarFirstYear || year >= kLunarFirstYear + kLunarYearCount || month < 1 ||
      month > 12) {
    return 0;
  }
  const LunarYear& y = lunarYears()[static_cast<std::size_t>(year - kLunarFirstYear)];
  // The leap month sits after its namesake, so later months move one place on.
  int index = y.leapMonth == 0 || y.leapMonth >= month ? month - 1 : month;
  return monthLength(y, index);
}

}  // namespace bw
