#include "core/clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/manual_clock.hpp"
#include "core/tasks.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;

const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
  ManualClock clock(kStart);
  EXPECT_EQ(clock.now(), kStart);
  clock.advance(90s);
  EXPECT_EQ(clock.now(), kStart + 90s);
}

TEST(ManualClock, WakesSleepersInTimeOrderAtTheirOwnTimes) {
  ManualClock clock(kStart);
  std::mutex mu;
  std::vector<std::pair<int, SysTime>> woke;
  std::vector<std::thread> threads;
  for (int i : {3, 1, 2}) {
    threads.emplace_back([&, i] {
      clock.sleepFor(std::chrono::seconds(i));
      std::lock_guard g(mu);
      woke.emplace_back(i, clock.now());
    });
  }
  ASSERT_TRUE(clock.waitForWaiters(3));
  clock.advance(10s);
  for (auto& t : threads) t.join();
  ASSERT_EQ(woke.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(woke[k].first, k + 1);
    EXPECT_EQ(woke[k].second, kStart + std::chrono::seconds(k + 1));
  }
  EXPECT_EQ(clock.now(), kStart + 10s);
}

TEST(ManualClock, ChainedSleepsRunAsInRealTime) {
  // A loop that sleeps 1.5 s per step sees exactly the times it would see for real.
  ManualClock clock(kStart);
  std::vector<SysTime> ticks;
  std::thread loop([&] {
    for (int i = 0; i < 4; ++i) {
      clock.sleepFor(1500ms);
      ticks.push_back(clock.now());
    }
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(5s);
  EXPECT_EQ(ticks.size(), 3u);  // the fourth step is due at 6 s
  clock.advance(1s);
  loop.join();
  ASSERT_EQ(ticks.size(), 4u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], kStart + 1500ms * (i + 1));
}

TEST(ManualClock, StopEndsASleepEarly) {
  ManualClock clock(kStart);
  std::stop_source stop;
  std::atomic<int> result = -1;
  std::thread t([&] { result = clock.sleepFor(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.waitForWaiters(1));
  stop.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, WaitUntilReturnsWhenTheConditionHolds) {
  ManualClock clock(kStart);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result = -1;
  std::thread t([&] {
    std::unique_lock lock(mu);
    result = clock.waitFor(lock, cv, 30s, {}, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  {
    std::lock_guard g(mu);
    ready = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.now(), kStart);
}

TEST(ManualClock, WaitUntilTimesOutInVirtualTime) {
  ManualClock clock(kStart);
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> result = -1;
  std::thread t([&] {
    std::unique_lock lock(mu);
    result = clock.waitFor(lock, cv, 30s, {}, [] { return false; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(29s);
  EXPECT_EQ(result, -1);
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(ManualClock, TaskThatEndsAfterWakingDoesNotHoldUpAdvance) {
  ManualClock clock(kStart);
  Tasks tasks;
  std::atomic<bool> done = false;
  tasks.spawn([&](std::stop_token stop) {
    clock.sleepFor(1s, stop);
    done = true;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  auto before = std::chrono::steady_clock::now();
  clock.advance(2s);
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(RealClock, SleepEndsOnStop) {
  RealClock clock;
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(clock.sleepFor(1h, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
}

TEST(Deadline, ExpiresWithTheClock) {
  ManualClock clock(kStart);
  Deadline d(clock, 10s);
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(d.remaining(), 10s);
  clock.advance(4s);
  EXPECT_EQ(d.remaining(), 6s);
  clock.advance(6s);
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(d.remaining(), Duration::zero());
}

TEST(LocalDate, UsesTheLocalZone) {
  test::TzGuard tz{"CST-8"};
  // 2026-03-06 20:30 UTC is already 2026-03-07 in UTC+8.
  SysTime t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 6) + 20h + 30min;
  EXPECT_EQ(localDate(t), "2026-03-07");
  EXPECT_EQ(localTimeOfDay(t), "04:30:00");
}

}  // namespace
}  // namespace bw
