#include "core/local_time.hpp"

#include <ctime>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

LocalTime systemFields(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

void expectSystemFields(std::int64_t secs) {
  LocalTime want = systemFields(secs);
  LocalTime got = localTime(system_clock::time_point(seconds(secs)));
  EXPECT_EQ(got.year, want.year) << secs;
  EXPECT_EQ(got.month, want.month) << secs;
  EXPECT_EQ(got.day, want.day) << secs;
  EXPECT_EQ(got.hour, want.hour) << secs;
  EXPECT_EQ(got.minute, want.minute) << secs;
  EXPECT_EQ(got.second, want.second) << secs;
  EXPECT_EQ(got.utcOffsetSeconds, want.utcOffsetSeconds) << secs;
}

// The first moment after `from`, within two days, at which the system's
// offset differs from the one before; `from` when there is none.
std::int64_t nextChange(std::int64_t from) {
  const long before = systemFields(from).utcOffsetSeconds;
  for (std::int64_t s = from; s < from + 2 * 86400; s += 60) {
    if (systemFields(s).utcOffsetSeconds != before) {
      while (systemFields(s - 1).utcOffsetSeconds != before) --s;
      return s;
    }
  }
  return from;
}

// Conversions are remembered per minute; these walk every second around
// offset changes, in both directions and in time order, so a remembered
// offset used a second too long shows.
TEST(LocalTimeTest, EverySecondAroundAnOffsetChangeMatchesTheSystem) {
  struct Case {
    const char* zone;
    std::int64_t from;  // the change looked for starts here (UTC seconds)
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774656000},            // 2026-03-28, forward
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792800000},            // 2026-10-24, back
      {"CET-1CEST,M3.5.0/2:00:30,M10.5.0/3", 1774656000},    // mid-minute
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1790985600},  // a half-hour step
      {"NST3:30NDT,M3.2.0,M11.1.0", 1772928000},             // a half-hour zone
      {"<-01>1", 1774656000},                                // no change at all
  };
  for (const auto& c : cases) {
    test::TzGuard tz(c.zone);
    const std::int64_t change = nextChange(c.from);
    if (std::string_view(c.zone) != "<-01>1") {
      EXPECT_NE(change, c.from) << c.zone;
    }
    for (std::int64_t s = change - 125; s <= change + 125; ++s) expectSystemFields(s);
  }
}

TEST(LocalTimeTest, AChangedZoneIsSeenAtOnce) {
  const std::int64_t noon = 1781784000;  // 2026-06-18 12:00 UTC
  {
    test::TzGuard tz("CST-8");
    EXPECT_EQ(localTime(system_clock::time_point(seconds(noon))).hour, 20);
  }
  {
    test::TzGuard tz("EST5");
    EXPECT_EQ(localTime(system_clock::time_point(seconds(noon))).hour, 7);
  }
}

TEST(LocalTimeTest, DatesFarFromTodayAndBeforeTheEpochMatchTheSystem) {
  test::TzGuard tz("<+0330>-3:30");
  for (std::int64_t s : {-86400 * 365 * 70LL - 1, -61LL, -60LL, -1LL, 0LL, 59LL, 951782400LL,
                         4102444799LL, 4102444800LL}) {
    expectSystemFields(s);
    expectSystemFields(s);
  }
}

TEST(LocalTimeTest, AZoneFileWithLeapSecondsMatchesTheSystem) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/right/UTC")) {
    GTEST_SKIP() << "no zone file with leap seconds here";
  }
  test::TzGuard tz("right/UTC");
  // The leap second at the end of 2016 and the minutes around it.
  const std::int64_t leap = 1483228826;
  for (std::int64_t s = leap - 90; s <= leap + 90; ++s) expectSystemFields(s);
}

}  // namespace
}  // namespace bw
