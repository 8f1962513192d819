/*
 * Drives SendGovernor with a clock moved by hand and checks which sends go out, when a held one
 * may be retried and what text explains the hold. Where the governor needs the time it is passed
 * in, so a test moves the clock and asks again. Counts, link date and back-off pause live in the
 * governor between calls, so the order of calls within a test matters. The last test needs no
 * governor and samples jittered() against its bounds.
 */
#include "account/send_governor.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;

// 2026-03-09 10:00:00 in UTC+8, where the tests pin the zone.
const SysTime kTen = SysTime(std::chrono::seconds(1'773'021'600));

class GovernorTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of UTC, so "CST-8" is UTC+8. The expected reset times and
  // the hours in the messages rest on this zone.
  test::TzGuard tz{"CST-8"};
  ManualClock clock{kTen};
  SendGovernor governor;
  // The daily limits are less than twice the hourly ones, so a test reaches them in its second
  // hour: 3 group sends, then only 2 more.
  SendBudget budget{.groupPerHour = 3, .groupPerDay = 5, .privatePerHour = 2, .privatePerDay = 4};

  // Sends admitted out of `tries`.
  int admitted(SendPriority priority, SendChannel channel, int tries) {
    return admittedBy(governor, priority, channel, tries);
  }
  int admittedBy(SendGovernor& by, SendPriority priority, SendChannel channel, int tries) {
    // The loop goes on after a refusal, so a governor that held one send and then let a later one
    // through would show up in the sum.
    int n = 0;
    for (int i = 0; i < tries; ++i) n += by.admit(priority, channel, budget, clock.now()).go;
    return n;
  }
};

TEST_F(GovernorTest, BudgetBoundariesPerPriority) {
  struct Case {
    const char* name;
    SendPriority priority;
    SendChannel channel;
    int tries;
    int go;
  };
  const Case cases[] = {
      {"replies stop at the hourly group budget", SendPriority::Reply, SendChannel::Group, 5, 3},
      {"outreach stops at the hourly group budget", SendPriority::Outreach, SendChannel::Group, 5,
       3},
      {"moderation goes past it", SendPriority::Moderation, SendChannel::Group, 8, 8},
      {"private messages have their own budget", SendPriority::Outreach, SendChannel::Private, 5,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own governor, because counts left by the replies would use up the group
    // budget of the outreach case.
    SendGovernor fresh;
    EXPECT_EQ(admittedBy(fresh, c.priority, c.channel, c.tries), c.go);
  }
}

TEST_F(GovernorTest, SpentBudgetNamesTheNextHourThenTheNextDay) {
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Group, 3), 3);
  Admission held = governor.admit(SendPriority::Reply, SendChannel::Group, budget, clock.now());
  EXPECT_FALSE(held.go);
  EXPECT_EQ(held.retryAt, kTen + 1h);
  EXPECT_EQ(held.reason, "本小时群消息额度（3 条）已用完，11:00 恢复");
  // Moderation counts against the budget while it goes through.
  EXPECT_EQ(admitted(SendPriority::Moderation, SendChannel::Group, 1), 1);
  // Three replies and one moderation message make 4. The held reply is not counted, or this would
  // be 5.
  EXPECT_EQ(governor.state(budget, clock.now()).groupHour, 4);
  // A spent group budget leaves private messages alone.
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Private, 1), 1);

  clock.advance(1h);
  EXPECT_EQ(governor.state(budget, clock.now()).groupHour, 0);
  EXPECT_EQ(admitted(SendPriority::Outreach, SendChannel::Group, 3), 1);  // 5 a day
  // The day now stands at 3 + 1 + 1 = 5 while the hour holds only 1 of 3, so the daily limit is
  // what holds this send and names the retry time.
  Admission daily = governor.admit(SendPriority::Outreach, SendChannel::Group, budget, clock.now());
  EXPECT_EQ(daily.retryAt, kTen + 14h);  // local midnight
  EXPECT_EQ(daily.reason, "今日群消息额度（5 条）已用完，明天恢复");

  // From 11:00 this lands at 01:00 the next day, past the midnight named above, so both windows
  // are new.
  clock.advance(14h);
  EXPECT_EQ(admitted(SendPriority::Outreach, SendChannel::Group, 1), 1);
}

TEST_F(GovernorTest, AWallClockSetBackStartsTheWindowsItLeft) {
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Group, 3), 3);
  clock.jumpWall(-30min);  // still within the day, before the hour began
  // At 09:30 the three sends belong to an hour that has not begun, so the hour count restarts,
  // while the day is still the same and keeps them.
  EXPECT_EQ(governor.state(budget, clock.now()).groupHour, 0);
  EXPECT_EQ(governor.state(budget, clock.now()).groupDay, 3);
  clock.jumpWall(-2 * 24h);
  EXPECT_EQ(governor.state(budget, clock.now()).groupDay, 0);
}

TEST_F(GovernorTest, PeekCountsNothing) {
  // A retry time equal to now means a send could go at once. Once the hour is spent, peek gives
  // the same 11:00 that a refused admit would.
  EXPECT_EQ(governor.peek(SendChannel::Group, budget, clock.now()).retryAt, clock.now());
  EXPECT_EQ(governor.state(budget, clock.now()).groupHour, 0);
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Group, 3), 3);
  EXPECT_EQ(governor.peek(SendChannel::Group, budget, clock.now()).retryAt, kTen + 1h);
}

TEST_F(GovernorTest, DefaultsStandForZero) {
  // An untouched SendBudgetCfg yields the built-in limits, and a field that is set, such as 40
  // below, passes through unchanged.
  SendBudget defaults = budgetOf(SendBudgetCfg{});
  EXPECT_EQ(defaults.groupPerHour, 300);
  EXPECT_EQ(defaults.privatePerHour, 60);
  EXPECT_EQ(defaults.groupPerDay, kGroupPerDay);
  EXPECT_EQ(defaults.privatePerDay, 100);
  EXPECT_EQ(budgetOf(SendBudgetCfg{.groupPerHour = 40}).groupPerHour, 40);
}

TEST_F(GovernorTest, WarmUpAcrossDays) {
  struct Case {
    Duration sinceLink;
    int day;
    std::int64_t groupPerHour;  // of 300
  };
  // The day is the number of full 24-hour spans since linking, plus one: 23h is day 1 and 24h is
  // day 2. The share of 300 rises from 20 % (60) through 25 % (75) and 50 % (150) to all of it on
  // day 14. From 14 full days on, day 0 means warm-up is over.
  const Case cases[] = {
      {0h, 1, 60},         {23h, 1, 60},       {24h, 2, 75},        {6 * 24h, 7, 150},
      {13 * 24h, 14, 300}, {14 * 24h, 0, 300}, {400 * 24h, 0, 300},
  };
  SendBudget defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    governor.setLinkedAt(clock.now() - c.sinceLink);
    GovernorState state = governor.state(defaults, clock.now());
    EXPECT_EQ(state.warmUpDay, c.day);
    EXPECT_EQ(state.limits.groupPerHour, c.groupPerHour);
  }
  // Without a link date the device counts as established.
  governor.setLinkedAt(std::nullopt);
  EXPECT_EQ(governor.state(defaults, clock.now()).warmUpDay, 0);
  // Small budgets keep one message.
  governor.setLinkedAt(clock.now());
  // 20 % of 1 would round down to 0 and block the device completely, so the limit stays at 1.
  EXPECT_EQ(governor.state(SendBudget{.groupPerHour = 1}, clock.now()).limits.groupPerHour, 1);
}

TEST_F(GovernorTest, WarmUpHoldsANewDeviceBack) {
  governor.setLinkedAt(clock.now());
  budget.groupPerHour = 10;
  budget.groupPerDay = 100;
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Group, 10), 2);  // 20 %
  clock.advance(13 * 24h);
  // Day 14 gives the full hourly budget, so 10 of 12 tries pass. The two sends of the first day no
  // longer count.
  EXPECT_EQ(admitted(SendPriority::Reply, SendChannel::Group, 12), 10);
}

TEST_F(GovernorTest, BackOffDoublesToItsCeilingAndStartsOver) {
  struct Step {
    Duration wait;   // after the previous pause ended
    Duration pause;  // the pause a refusal then starts
  };
  // Doubling from 320min would give 640min, so the pause stops at 6h. Waiting 5h after a 6h pause
  // keeps the ceiling, while waiting 6h brings the next pause back to 5min.
  const Step steps[] = {
      {0s, 5min},   {0s, 10min}, {30min, 20min}, {59min, 40min}, {0s, 80min}, {0s, 160min},
      {0s, 320min}, {0s, 6h},    {0s, 6h},       {5h, 6h},       {6h, 5min},
  };
  SysTime pauseEnd = clock.now();
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(s.pause).count());
    // Sets the clock to the previous pause's end plus the wait. With a wait of 0s the clock stands
    // exactly on that end, and the refusal must already start a new pause.
    clock.jumpWall(pauseEnd + s.wait - clock.now());
    ASSERT_TRUE(governor.rateRefused(clock.now()));
    auto paused = governor.state(budget, clock.now()).pausedUntil;
    ASSERT_TRUE(paused);
    EXPECT_EQ(*paused - clock.now(), s.pause);
    pauseEnd = *paused;
  }
}

TEST_F(GovernorTest, APauseHoldsOnlyOutreachAndIsReportedOnce) {
  // Large budgets make sure that only the pause can hold a send here.
  budget.groupPerHour = budget.groupPerDay = 100;
  ASSERT_TRUE(governor.rateRefused(clock.now()));
  clock.advance(1min);
  // A refusal during a pause returns false and neither extends nor doubles it, so the end stays at
  // 10:05 and not 10:06 or later.
  EXPECT_FALSE(governor.rateRefused(clock.now()));  // the running pause stays as it is
  Admission held = governor.admit(SendPriority::Outreach, SendChannel::Group, budget, clock.now());
  EXPECT_FALSE(held.go);
  EXPECT_EQ(held.retryAt, kTen + 5min);
  EXPECT_EQ(held.reason, "WhatsApp 限制了发送频率，群发和提醒暂停到 10:05");
  EXPECT_TRUE(governor.admit(SendPriority::Reply, SendChannel::Group, budget, clock.now()).go);
  EXPECT_TRUE(governor.admit(SendPriority::Moderation, SendChannel::Group, budget, clock.now()).go);

  EXPECT_EQ(governor.takeUnreportedPause(clock.now()), held.reason);
  EXPECT_EQ(governor.takeUnreportedPause(clock.now()), std::nullopt);

  // Reaches 10:05 exactly. The end itself is outside the pause, so outreach goes again at that
  // moment.
  clock.advance(4min);
  EXPECT_TRUE(governor.admit(SendPriority::Outreach, SendChannel::Group, budget, clock.now()).go);
  EXPECT_FALSE(governor.state(budget, clock.now()).pausedUntil);

  ASSERT_TRUE(governor.rateRefused(clock.now()));
  // Resuming also drops the notice nobody has fetched yet, so the last check finds nothing to
  // report.
  governor.resume();
  EXPECT_TRUE(governor.admit(SendPriority::Outreach, SendChannel::Group, budget, clock.now()).go);
  EXPECT_EQ(governor.takeUnreportedPause(clock.now()), std::nullopt);
}

TEST(Jitter, StaysWithinTwentyPercentAndAboveTheFloor) {
  struct Case {
    Duration base, floor, low, high;
  };
  const Case cases[] = {
      {15s, 10s, 12s, 18s},
      {10s, 10s, 10s, 12s},
      {4s, 4s, 4s, 4800ms},
  };
  std::minstd_rand dice(7);
  for (const Case& c : cases) {
    Duration least = Duration::max(), most = Duration::min();
    for (int i = 0; i < 2000; ++i) {
      Duration d = jittered(c.base, c.floor, dice);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    // For a 15s base the draws must lie in 12s to 18s, and the checks below want the least under
    // 12.6s and the greatest over 17.4s. A function that just returned the base would pass the
    // first pair and fail the second.
    EXPECT_GE(least, c.low);
    EXPECT_LE(most, c.high);
    // It does vary, over most of the range.
    EXPECT_LT(least, c.low + (c.high - c.low) / 10);
    EXPECT_GT(most, c.high - (c.high - c.low) / 10);
  }
}

}  // namespace
}  // namespace bw
