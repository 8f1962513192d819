// The lunar calendar: the table's published rows, the conversion at the ends of
// its range, and every day from 1900-01-31 to 2101-01-28 against an independent
// computation (npm "lunar-javascript", installed by scripts/setup).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "outreach/lunar.hpp"
#include "settings/time_text.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace bw::test {
namespace {

using namespace std::chrono;

// The fields are read as local time, so the zone must be set first; both tests that call this
// create their TzGuard before it. Noon stays twelve hours away from either midnight, so the local
// date cannot slip to a neighbouring day.
SysTime localNoon(int y, int m, int d) {
  return toSysTime(LocalMinute{.year = y, .month = m, .day = d, .hour = 12});
}

TEST(LunarTest, TableHoldsThePublishedRows) {
  struct Row {
    int year;
    // Days since 1900-01-31, which counts as day 0.
    std::int32_t start;
    int leap;
    unsigned bits;
    year_month_day newYear;
  } rows[] = {
      {1900, 0, 8, 0x16d2, 1900y / 1 / 31},     {1901, 384, 0, 0x752, 1901y / 2 / 19},
      {2023, 44916, 2, 0x15b2, 2023y / 1 / 22}, {2024, 45300, 0, 0x6d2, 2024y / 2 / 10},
      {2025, 45654, 6, 0xea5, 2025y / 1 / 29},  {2100, 73058, 0, 0x4ab, 2100y / 2 / 9},
  };
  auto years = lunarYears();
  // One entry for each year from 1900 to 2100. This has to hold before the rows below index the
  // table with year - 1900.
  ASSERT_EQ(years.size(), 201u);
  for (const auto& r : rows) {
    const LunarYear& y = years[static_cast<std::size_t>(r.year - 1900)];
    EXPECT_EQ(y.start, r.start) << r.year;
    EXPECT_EQ(y.leapMonth, r.leap) << r.year;
    EXPECT_EQ(y.monthBits, r.bits) << r.year;
    EXPECT_EQ(daysSinceEpoch(r.newYear), r.start) << r.year;
  }
  // Each year starts where the one before ends; the last ends at 2101-01-29.
  for (std::size_t i = 1; i <= years.size(); ++i) {
    const LunarYear& y = years[i - 1];
    int days = 0;
    // Month m of the year has 30 days when bit m is set and 29 when it is clear, and a leap year
    // has thirteen months. For 2025, 0xea5 has seven bits set, so the year has 13 * 29 + 7 = 384
    // days and 2026 must start at 45654 + 384 = 46038.
    for (int m = 0; m < (y.leapMonth ? 13 : 12); ++m) days += 29 + ((y.monthBits >> m) & 1);
    std::int32_t next = i < years.size() ? years[i].start : kLunarEndDay;
    EXPECT_EQ(y.start + days, next) << 1900 + i - 1;
  }
  EXPECT_EQ(daysSinceEpoch(2101y / 1 / 29), kLunarEndDay);
}

TEST(LunarTest, ConversionCasesAndTheEndsOfTheRange) {
  TzGuard tz("CST-8");
  struct Case {
    year_month_day solar;
    // Empty for a day outside the table: 1900-01-30 is one day too early and 2101-01-29 one day
    // too late.
    std::optional<LunarDate> lunar;
  } cases[] = {
      {1900y / 1 / 30, std::nullopt},
      {1900y / 1 / 31, LunarDate{1900, 1, 1, false}},
      {2025y / 1 / 29, LunarDate{2025, 1, 1, false}},
      {2025y / 7 / 25, LunarDate{2025, 6, 1, true}},  // the leap sixth month
      {2025y / 6 / 25, LunarDate{2025, 6, 1, false}},
      {2025y / 10 / 6, LunarDate{2025, 8, 15, false}},
      {2024y / 2 / 9, LunarDate{2023, 12, 30, false}},
      {2101y / 1 / 28, LunarDate{2100, 12, 29, false}},
      {2101y / 1 / 29, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", static_cast<int>(c.solar.year())));
    auto got = solarToLunar(localNoon(static_cast<int>(c.solar.year()),
                                      static_cast<int>(static_cast<unsigned>(c.solar.month())),
                                      static_cast<int>(static_cast<unsigned>(c.solar.day()))));
    // Both sides must agree on being empty before either is dereferenced.
    ASSERT_EQ(got.has_value(), c.lunar.has_value());
    if (!got) continue;
    EXPECT_EQ(got->year, c.lunar->year);
    EXPECT_EQ(got->month, c.lunar->month);
    EXPECT_EQ(got->day, c.lunar->day);
    EXPECT_EQ(got->leap, c.lunar->leap);
  }
  // The local date counts, not the UTC one: 2025-01-28 20:00 UTC is the new year in China.
  EXPECT_EQ(solarToLunar(sys_days(2025y / 1 / 28) + 20h)->month, 1);
  // The leap month takes the bit after its regular month and moves the later months up by one. In
  // 0xea5, bit 5 (month 6) is 1, bit 6 (the leap month) is 0, bit 7 (month 7) is 1 and bit 8
  // (month 8) is 0, hence 30, 29, 30 and 29 days.
  EXPECT_EQ(lunarMonthDays(2025, 6), 30);  // the regular sixth month, not the leap one (29)
  EXPECT_EQ(lunarMonthDays(2025, 7), 30);
  EXPECT_EQ(lunarMonthDays(2025, 8), 29);
  // A year past the table gives 0 days, not an error.
  EXPECT_EQ(lunarMonthDays(2101, 1), 0);
}

// One lunar month as the reference prints it, with `first` counted in days since 1900-01-31 like
// the table's own starts.
struct RefMonth {
  std::int64_t first;
  int year, month;
  bool leap;
  int days;
};

// Days where the published table and the reference differ by a day about a new
// moon close to midnight; the table holds.
bool knownDifference(std::int64_t day) {
  // Both ends are included, so each range covers 30 days.
  auto in = [&](year_month_day from, year_month_day to) {
    return day >= daysSinceEpoch(from) && day <= daysSinceEpoch(to);
  };
  return in(1933y / 7 / 22, 1933y / 8 / 20) || in(2097y / 8 / 7, 2097y / 9 / 5);
}

TEST(LunarTest, EveryDayAgreesWithAnIndependentComputation) {
  const std::filesystem::path source = BW_SOURCE_DIR;
  ASSERT_TRUE(std::filesystem::exists(source / "node_modules" / "lunar-javascript"))
      << "npm ci (scripts/setup) installs the reference";
  TzGuard tz("CST-8");
  TempDir work;
  ChildProcess node("/usr/bin/env",
                    {"node", (source / "tests" / "checks" / "lunar_reference.mjs").string()},
                    work.path(), {});
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.err();
  std::vector<RefMonth> months;
  std::istringstream in(node.out());
  RefMonth m{};
  int leap = 0;
  // Reading stops at the first line that does not parse, so output cut short shows up only in the
  // size check below. The leap flag arrives as a number and is turned into a bool.
  while (in >> m.first >> m.year >> m.month >> leap >> m.days) {
    m.leap = leap == 1;
    months.push_back(m);
  }
  // 201 years of at least twelve months make 2412 or more.
  ASSERT_GT(months.size(), 2400u);
  ASSERT_EQ(months.front().first, 0);

  std::size_t checked = 0, i = 0;
  // Days and months both ascend, so one index into `months` is enough: it moves on once the next
  // month has begun.
  for (std::int64_t day = 0; day < kLunarEndDay; ++day) {
    while (i + 1 < months.size() && months[i + 1].first <= day) ++i;
    if (knownDifference(day)) continue;
    const RefMonth& ref = months[i];
    // A gap between two reference months would leave the day beyond the end of the one chosen.
    ASSERT_LT(day, ref.first + ref.days);
    year_month_day solar{sys_days(1900y / 1 / 31) + days(day)};
    auto got = solarToLunar(localNoon(static_cast<int>(solar.year()),
                                      static_cast<int>(static_cast<unsigned>(solar.month())),
                                      static_cast<int>(static_cast<unsigned>(solar.day()))));
    ASSERT_TRUE(got.has_value()) << day;
    const bool same = got->year == ref.year && got->month == ref.month && got->leap == ref.leap &&
                      got->day == day - ref.first + 1;
    ASSERT_TRUE(same) << "day " << day << ": " << got->year << "-" << got->month
                      << (got->leap ? " leap" : "") << "-" << got->day << " vs " << ref.year << "-"
                      << ref.month << (ref.leap ? " leap" : "") << "-" << day - ref.first + 1;
    ++checked;
  }
  // The range has 73412 days and the two skipped spans take 60, which leaves 73352; the bound
  // fails the test if far more days were skipped.
  EXPECT_GT(checked, 73000u);
}

}  // namespace
}  // namespace bw::test
