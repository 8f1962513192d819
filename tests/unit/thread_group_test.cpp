/*
 * Checks that a thread group stops and joins its threads, both from its destructor and through
 * stop(), and refuses new ones afterwards.
 */
#include "core/thread_group.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopEndsAndJoinsEveryThread) {
  ManualClock clock(SysTime{});
  std::atomic<int> ended = 0;
  {
    ThreadGroup tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.spawn([&](std::stop_token stop) {
        while (clock.sleepFor(1h, stop)) {
        }
        ++ended;
      });
    }
    // Waits until all five threads sleep on the manual clock. Nobody advances it, so only the stop
    // request can end their loops.
    ASSERT_TRUE(clock.waitForWaiters(5));
    EXPECT_EQ(tasks.running(), 5u);
  }  // the destructor stops and joins
  EXPECT_EQ(ended, 5);
}

TEST(ThreadGroup, FinishedThreadsAreReapedAndNoneStartAfterStop) {
  ThreadGroup tasks;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 50; ++i) tasks.spawn([&](std::stop_token) { ++runs; });
  tasks.stop();
  EXPECT_EQ(runs, 50);
  EXPECT_EQ(tasks.running(), 0u);
  // After stop(), spawn() reports failure and the callable does not run.
  EXPECT_FALSE(tasks.spawn([&](std::stop_token) { ++runs; }));
  EXPECT_EQ(runs, 50);
}

}  // namespace
}  // namespace bw
