// The scheduler's and the reminders' computations, without the sending:
//   BM_Tick/idle      one scheduler pass over 10 accounts of 200 timed items each
//                     (50 schedules, 100 reminders, 50 live events with two
//                     offsets) at a minute when nothing is due
//   BM_Tick/busy      the same at the minute when every item is due (a fresh
//                     table of started items each pass, so all of them start)
//   BM_SolarToLunar   one local date to its lunar date
//   BM_NextDates300   the next dates of 300 reminders (a third lunar, a tenth
//                     never due, which looks the whole 801 days ahead), as the
//                     next-dates route computes them
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "outreach/live.hpp"
#include "outreach/lunar.hpp"
#include "outreach/reminders.hpp"
#include "outreach/scheduler.hpp"
#include "settings/time_text.hpp"

namespace {

using namespace bw;

constexpr int kAccounts = 10;

void pinZone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

SysTime at(int hour, int minute) {
  return toSysTime(LocalMinute{.year = 2026, .month = 3, .day = 9, .hour = hour, .minute = minute});
}

// Every item at 08:00 on 2026-03-09 (a Monday), or at 09:00 when not `due`.
Settings account(int index) {
  Settings s;
  for (int i = 0; i < 50; ++i) {
    s.schedules.push_back(Schedule{.id = fmt::format("s{}-{}", index, i),
                                   .enabled = true,
                                   .type = "notice",
                                   .time = "08:00",
                                   .days = {1, 2, 3, 4, 5},
                                   .message = "通知"});
  }
  for (int i = 0; i < 100; ++i) {
    s.reminders.push_back(Reminder{.id = fmt::format("r{}-{}", index, i),
                                   .enabled = true,
                                   .qq = ID{8613700000000 + i},
                                   .date = i % 3 ? "03-09" : "01-21",
                                   .time = "08:00",
                                   .message = "生日快乐",
                                   .lunar = i % 3 == 0});
  }
  for (int i = 0; i < 50; ++i) {
    s.lives.push_back(LiveEvent{.id = fmt::format("l{}-{}", index, i),
                                .enabled = true,
                                .title = "直播",
                                .start = "2026-03-09 08:30",
                                .weekly = true,
                                .remind = {30, 0}});
  }
  return s;
}

void BM_Tick(benchmark::State& state) {
  pinZone();
  const bool busy = state.range(0) == 1;
  std::vector<Settings> accounts;
  std::vector<std::string> ids;
  for (int i = 0; i < kAccounts; ++i) {
    accounts.push_back(account(i));
    ids.push_back(fmt::format("a{}", i));
  }
  const SysTime t = busy ? at(8, 0) : at(3, 0);
  std::size_t started = 0;
  for (auto _ : state) {
    DueFinder due;
    const TickTime tick = tickTime(t);
    for (int i = 0; i < kAccounts; ++i) {
      DueWork work = due.due(ids[i], accounts[i], tick);
      started += work.reminders.size() + work.lives.size() + work.schedules.size();
    }
    benchmark::DoNotOptimize(started);
  }
  state.counters["items_started"] =
      benchmark::Counter(static_cast<double>(started) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMicrosecond);

void BM_SolarToLunar(benchmark::State& state) {
  pinZone();
  SysTime t = at(12, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(solarToLunar(t));
    t += std::chrono::hours(24 * 37);
    if (t > at(12, 0) + std::chrono::hours(24 * 365 * 70)) t = at(12, 0);
  }
}
BENCHMARK(BM_SolarToLunar);

void BM_NextDates300(benchmark::State& state) {
  pinZone();
  std::vector<Reminder> list;
  for (int i = 0; i < 300; ++i) {
    std::string date = i % 10 == 9 ? "02-30" : fmt::format("{:02}-{:02}", i % 12 + 1, i % 28 + 1);
    list.push_back(Reminder{.date = date, .lunar = i % 3 == 0});
  }
  const SysTime now = at(9, 0);
  for (auto _ : state) {
    for (const Reminder& r : list) benchmark::DoNotOptimize(nextDate(r, now));
  }
}
BENCHMARK(BM_NextDates300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
