#include "core/clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread_pool.hpp"
#include "support/manual_clock.hpp"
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
  const SteadyTime t0 = clock.steadyNow();
  Mutex mu;
  std::vector<std::pair<int, SteadyTime>> woke;
  std::vector<std::thread> threads;
  for (int i : {3, 1, 2}) {
    threads.emplace_back([&, i] {
      clock.sleepFor(std::chrono::seconds(i), {});
      MutexLock g(mu);
      woke.emplace_back(i, clock.steadyNow());
    });
  }
  ASSERT_TRUE(clock.waitForWaiters(3));
  clock.advance(10s);
  for (auto& t : threads) t.join();
  ASSERT_EQ(woke.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(woke[k].first, k + 1);
    EXPECT_EQ(woke[k].second, t0 + std::chrono::seconds(k + 1));
  }
  EXPECT_EQ(clock.now(), kStart + 10s);
}

TEST(ManualClock, ChainedSleepsRunAsInRealTime) {
  // A loop that sleeps 1.5 s per step sees exactly the times it would see for real.
  ManualClock clock(kStart);
  const SteadyTime t0 = clock.steadyNow();
  std::vector<SteadyTime> ticks;
  std::thread loop([&] {
    for (int i = 0; i < 4; ++i) {
      clock.sleepFor(1500ms, {});
      ticks.push_back(clock.steadyNow());
    }
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  // Steps fall due at 1.5, 3 and 4.5 s. The count is read without a join, so advance() may return
  // only after the third tick is stored.
  clock.advance(5s);
  EXPECT_EQ(ticks.size(), 3u);  // the fourth step is due at 6 s
  clock.advance(1s);
  loop.join();
  ASSERT_EQ(ticks.size(), 4u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], t0 + 1500ms * (i + 1));
}

TEST(ManualClock, StopEndsASleepEarly) {
  ManualClock clock(kStart);
  std::stop_source stop;
  // -1 stands for "not returned yet", 1 for a full sleep and 0 for one cut short.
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
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result = -1;
  std::thread t([&] {
    MutexLock lock(mu);
    result = clock.waitFor(mu, cv, 30s, {}, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  {
    MutexLock g(mu);
    ready = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.now(), kStart);
}

TEST(ManualClock, WaitUntilTimesOutInVirtualTime) {
  ManualClock clock(kStart);
  Mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> result = -1;
  std::thread t([&] {
    MutexLock lock(mu);
    result = clock.waitFor(mu, cv, 30s, {}, [] { return false; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(29s);
  EXPECT_EQ(result, -1);
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(ManualClock, AJobThatEndsAfterWakingDoesNotHoldUpAdvance) {
  ManualClock clock(kStart);
  ThreadPool pool(2);
  std::atomic<bool> done = false;
  ASSERT_TRUE(pool.post([&] {
    clock.sleepFor(1s, pool.token());
    done = true;
  }));
  ASSERT_TRUE(clock.waitForWaiters(1));
  auto before = std::chrono::steady_clock::now();
  clock.advance(2s);
  // There is no join before this check: advance() itself must have let the job finish. The job
  // never waits on the clock again, so an advance that held out for another wait would use up real
  // time, which the next line limits.
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(ManualClock, NamesWhatEachWaitIsFor) {
  ManualClock clock(kStart);
  std::stop_source stop;
  std::thread a([&] { clock.sleepFor(1h, stop.get_token(), "connection retry"); });
  std::thread b([&] { clock.sleepFor(1h, stop.get_token(), "poller"); });
  ASSERT_TRUE(clock.waitForWait("connection retry"));
  ASSERT_TRUE(clock.waitForWait("poller"));
  // Only one wait bears this name, so asking for two gives up after the 50 ms limit.
  EXPECT_FALSE(clock.waitForWait("poller", 2, 50ms));
  stop.request_stop();
  a.join();
  b.join();
}

TEST(ManualClock, TheWallClockJumpsWithoutWakingWaits) {
  ManualClock clock(kStart);
  std::atomic<bool> woke = false;
  std::stop_source stop;
  std::thread t([&] {
    clock.sleepFor(15s, stop.get_token());
    woke = true;
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  const SteadyTime steady = clock.steadyNow();
  // Only now() follows a jump. Back one hour and forward 25 gives 24 hours ahead, while the sleep
  // still needs its full 15 s of steady time.
  clock.jumpWall(-1h);
  EXPECT_EQ(clock.now(), kStart - 1h);
  clock.jumpWall(25h);
  EXPECT_EQ(clock.now(), kStart + 24h);
  EXPECT_EQ(clock.steadyNow(), steady);
  EXPECT_FALSE(woke);
  clock.advance(15s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), kStart + 24h + 15s);
}

TEST(ManualClock, AdvanceWaitsForWorkHandedOnByAWokenThread) {
  // The woken thread hands work to a pool and waits again at once; the work
  // sets its own wait, which must count from the time it was handed on.
  ManualClock clock(kStart);
  ThreadPool pool(2);
  // The probe lets advance() see that the pool is still busy. Without it, the handing thread's
  // next wait would make everything look settled, and time could run on before the job had begun
  // its own sleep.
  auto probe = clock.addIdleProbe([&] { return pool.idle(); });
  const SteadyTime t0 = clock.steadyNow();
  std::atomic<std::int64_t> workWokeAt = 0;
  std::stop_source stop;
  std::thread handing([&] {
    clock.sleepFor(1s, stop.get_token());
    ASSERT_TRUE(pool.post([&] {
      std::this_thread::sleep_for(20ms);  // slower than the hand-over
      clock.sleepFor(2s, pool.token());
      workWokeAt = (clock.steadyNow() - t0).count();
    }));
    clock.sleepFor(1h, stop.get_token());
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(10s);
  // Handed on at 1 s and sleeping for 2 s, the job has to wake at 3 s. A later value would mean
  // that time moved during the job's 20 real milliseconds.
  EXPECT_EQ(workWokeAt, std::chrono::nanoseconds(3s).count());
  stop.request_stop();
  handing.join();
}

// Keeps the calling thread running (not blocked) for `d` of real time.
void busyFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(ManualClock, AWokenThreadThatWaitsForALockStillCountsAsBusy) {
  // Woken, the thread hands work to a pool the clock has no probe for, waits
  // for the lock that work holds while busy, and only then sleeps again: that
  // sleep must count from the time it was woken.
  ManualClock clock(kStart);
  ThreadPool pool(1);
  const SteadyTime t0 = clock.steadyNow();
  std::mutex mu;
  std::atomic<bool> held = false;
  std::atomic<std::int64_t> wokeAgainAt = 0;
  std::stop_source stop;
  std::thread waiting([&] {
    clock.sleepFor(1s, stop.get_token());
    ASSERT_TRUE(pool.post([&] {
      std::lock_guard g(mu);
      held = true;
      busyFor(20ms);
    }));
    while (!held) {
    }
    {
      std::lock_guard g(mu);
      busyFor(5ms);
    }
    clock.sleepFor(2s, stop.get_token());
    wokeAgainAt = (clock.steadyNow() - t0).count();
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(10s);
  EXPECT_EQ(wokeAgainAt, std::chrono::nanoseconds(3s).count());
  stop.request_stop();
  waiting.join();
}

TEST(ManualClock, AdvanceFirstLetsAThreadJustStartedReachItsWait) {
  ManualClock clock(kStart);
  const SteadyTime t0 = clock.steadyNow();
  std::atomic<std::int64_t> wokeAt = 0;
  std::stop_source stop;
  std::thread started([&] {
    busyFor(20ms);
    clock.sleepFor(1s, stop.get_token());
    wokeAt = (clock.steadyNow() - t0).count();
  });
  clock.advance(1s);
  EXPECT_EQ(wokeAt, std::chrono::nanoseconds(1s).count());
  stop.request_stop();
  started.join();
}

TEST(ManualClock, AThreadBusyWithSomethingElseDoesNotHoldUpAdvance) {
  // Busy all along, as a reader of a child process's endless output is.
  ManualClock clock(kStart);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
    }
  });
  std::thread sleeper([&] { clock.sleepFor(1s, {}); });
  ASSERT_TRUE(clock.waitForWaiters(1));
  auto before = std::chrono::steady_clock::now();
  clock.advance(2s);
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  done = true;
  reader.join();
}

TEST(RealClock, SleepEndsOnStop) {
  RealClock clock;
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(clock.sleepFor(1h, stop.get_token())); });
  // Gives the thread real time to enter its sleep, so that the stop interrupts a wait already
  // under way.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
}

TEST(Deadline, ExpiresWithTheClockOrItsStopSignal) {
  ManualClock clock(kStart);
  Deadline d(clock, 10s);
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(d.remaining(), 10s);
  clock.advance(4s);
  EXPECT_EQ(d.remaining(), 6s);
  clock.jumpWall(-1h);  // the wall clock does not count
  EXPECT_EQ(d.remaining(), 6s);
  clock.advance(6s);
  EXPECT_TRUE(d.expired());
  // The time left is zero once the deadline is reached.
  EXPECT_EQ(d.remaining(), Duration::zero());

  std::stop_source stop;
  Deadline stoppable(clock, 10s, stop.get_token());
  EXPECT_FALSE(stoppable.expired());
  stop.request_stop();
  EXPECT_TRUE(stoppable.expired());
  // A stop leaves no time at all, although the clock has not moved and 10 s would remain.
  EXPECT_EQ(stoppable.remaining(), Duration::zero());
}

TEST(LocalDate, UsesTheLocalZone) {
  // The zone must be set before the conversions. Eight hours after 20:30 is 28:30, which is 04:30
  // on the next day.
  test::TzGuard tz{"CST-8"};
  // 2026-03-06 20:30 UTC is already 2026-03-07 in UTC+8.
  SysTime t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 6) + 20h + 30min;
  EXPECT_EQ(localDate(t), "2026-03-07");
  EXPECT_EQ(localTimeOfDay(t), "04:30:00");
}

}  // namespace
}  // namespace bw
