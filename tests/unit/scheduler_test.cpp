// The scheduler: what is due in which minute (weekdays, kinds, daylight saving
// time, live offsets), and the loop on the simulated network with the manual
// clock: saving just before or after the minute, notices that queue behind each
// other or give up after 30 minutes, mute off with a failing group, AI notices,
// live reminders under the daily cap, and a clock set back or forward.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/directory.hpp"
#include "outreach/broadcast.hpp"
#include "outreach/live.hpp"
#include "outreach/scheduler.hpp"
#include "settings/normalize.hpp"
#include "settings/time_text.hpp"
#include "support/chat_service.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The result depends on the zone in force when it is called, so a TzGuard must already be active.
// LocalMinute has no seconds, so they are added after the conversion.
SysTime at(int y, int m, int d, int hour, int minute, int second = 0) {
  return toSysTime(LocalMinute{.year = y, .month = m, .day = d, .hour = hour, .minute = minute}) +
         seconds(second);
}

// An empty list of days means every day, which is why the tests that don't care about weekdays
// leave it out.
Schedule notice(std::string id, std::string time, NumberList days = {}) {
  return Schedule{.id = std::move(id),
                  .enabled = true,
                  .type = "notice",
                  .time = std::move(time),
                  .days = std::move(days),
                  .message = "今日通知"};
}

// Flattens the work into one list in a fixed order: reminders, live events, schedules, each kind
// keeping the order of its own list. A live event due 30 minutes ahead reads "live:x:30".
// Schedules keep their bare id, so a schedule named "r:x" looks just like the reminder "x".
std::vector<std::string> ids(const DueWork& work) {
  std::vector<std::string> out;
  for (const auto& r : work.reminders) out.push_back("r:" + r.id);
  for (const auto& l : work.lives) out.push_back(fmt::format("live:{}:{}", l.event.id, l.minutes));
  for (const auto& s : work.schedules) out.push_back(s.id);
  return out;
}

TEST(DueTest, SchedulesRunOnTheirWeekdaysAndOncePerMinute) {
  TzGuard tz("CST-8");
  Settings s;
  s.schedules = {notice("weekdays", "08:00", {1, 2, 3, 4, 5}), notice("daily", "08:00"),
                 notice("evening", "20:00")};
  s.schedules.push_back(notice("off", "08:00"));
  s.schedules.back().enabled = false;
  // 2026-03-09 is a Monday.
  const std::vector<std::string> weekday{"weekdays", "daily"}, weekend{"daily"};
  // Covers Monday the 9th to Sunday the 15th. A new finder for each day starts with no memory, so
  // no day's result depends on the one before.
  for (int day = 9; day <= 15; ++day) {
    DueFinder due;
    SCOPED_TRACE(day);
    EXPECT_EQ(ids(due.due("one", s, tickTime(at(2026, 3, day, 8, 0, 5)))),
              day <= 13 ? weekday : weekend);
    // Still the minute 08:00, but the finder remembers that it has already handed these items out.
    // The line after it asks in 08:01, where nothing is planned.
    EXPECT_TRUE(due.due("one", s, tickTime(at(2026, 3, day, 8, 0, 50))).empty());
    EXPECT_TRUE(due.due("one", s, tickTime(at(2026, 3, day, 8, 1, 5))).empty());
    // Another account's items are its own.
    EXPECT_EQ(ids(due.due("two", s, tickTime(at(2026, 3, day, 8, 0, 20)))).size(),
              day <= 13 ? 2u : 1u);
  }
}

TEST(DueTest, EachKindHasItsOwnKeys) {
  TzGuard tz("CST-8");
  Settings s;
  // The schedule's id is chosen to collide with a key built from "r:" and the reminder's id. Both
  // have to come out in the same minute, so what has run must be remembered separately for each
  // kind.
  s.schedules = {notice("r:x", "09:00")};
  s.reminders = {Reminder{.id = "x",
                          .enabled = true,
                          .qq = ID{5},
                          .date = "03-09",
                          .time = "09:00",
                          .message = "hi"},
                 Reminder{.id = "y",
                          .enabled = true,
                          .qq = ID{6},
                          .date = "03-10",
                          .time = "09:00",
                          .message = "hi"},
                 Reminder{.id = "z",
                          .enabled = true,
                          .qq = ID{7},
                          .date = "03-09",
                          .time = "09:01",
                          .message = "hi"}};
  // The start at 09:30 less 30 minutes is 09:00, and offset 0 is 09:30 itself, so one event is due
  // twice on that morning.
  s.lives = {LiveEvent{
      .id = "x", .enabled = true, .title = "t", .start = "2026-03-09 09:30", .remind = {30, 0}}};
  DueFinder due;
  EXPECT_EQ(ids(due.due("one", s, tickTime(at(2026, 3, 9, 9, 0)))),
            (std::vector<std::string>{"r:x", "live:x:30", "r:x"}));
  EXPECT_EQ(ids(due.due("one", s, tickTime(at(2026, 3, 9, 9, 1)))),
            (std::vector<std::string>{"r:z"}));
  EXPECT_EQ(ids(due.due("one", s, tickTime(at(2026, 3, 9, 9, 30, 45)))),
            (std::vector<std::string>{"live:x:0"}));
}

// One tick every 15 seconds through the night, in a zone with daylight saving time.
std::size_t startsOverNight(const Settings& s, SysTime from, SysTime to) {
  // One finder serves the whole night; its memory is what keeps a local minute that comes round
  // twice from running twice.
  DueFinder due;
  std::size_t n = 0;
  for (SysTime t = from; t < to; t += 15s) n += due.due("one", s, tickTime(t)).schedules.size();
  return n;
}

TEST(DueTest, DaylightSavingTimeSkipsOrRepeatsAMinuteButNothingRunsTwice) {
  TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
  Settings s;
  s.schedules = {notice("a", "02:30"), notice("b", "01:30"), notice("c", "03:30")};
  // 2026-03-08: 02:00 EST becomes 03:00 EDT; 2026-11-01: 02:00 EDT becomes 01:00 EST.
  const SysTime springFrom = sys_days(2026y / 3 / 8) + 5h, springTo = sys_days(2026y / 3 / 8) + 9h;
  // The window from 05:00 to 09:00 UTC is midnight EST to 05:00 EDT. The local time 02:30 does not
  // exist in it, so the notice "a" is passed over and not moved to another minute.
  Settings skipped = s;
  skipped.schedules = {s.schedules[0]};
  EXPECT_EQ(startsOverNight(skipped, springFrom, springTo), 0u);
  EXPECT_EQ(startsOverNight(s, springFrom, springTo), 2u);  // 01:30 and 03:30 once each
  const SysTime fallFrom = sys_days(2026y / 11 / 1) + 4h, fallTo = sys_days(2026y / 11 / 1) + 9h;
  // The window from 04:00 to 09:00 UTC is midnight EDT to 04:00 EST. 01:30 comes at 05:30 UTC and
  // again at 06:30 UTC, and only the first may start the notice.
  Settings repeated = s;
  repeated.schedules = {s.schedules[1]};
  EXPECT_EQ(startsOverNight(repeated, fallFrom, fallTo), 1u);
  // 02:30 and 03:30 occur once each on this night, so with the single run of 01:30 the total is 3.
  EXPECT_EQ(startsOverNight(s, fallFrom, fallTo), 3u);
}

TEST(LiveTextTest, OffsetsLeftTextAndMessage) {
  TzGuard tz("CST-8");
  // A weekly event on Monday 2026-03-16 at 20:00.
  LiveEvent e{.id = "l",
              .enabled = true,
              .title = "新品",
              .start = "2026-03-16 20:00",
              .weekly = true,
              .remind = {30, 0}};
  // The seconds play no part, and a weekly event repeats on the weekday of its start but not
  // before the start itself. At 19:31 the minute is missed, and there is no catching up.
  struct Case {
    SysTime t;
    NumberList due;
  } cases[] = {
      {at(2026, 3, 16, 19, 30, 15), {30}}, {at(2026, 3, 16, 20, 0, 50), {0}},
      {at(2026, 3, 9, 19, 30), {}},  // the Monday before the first
      {at(2026, 3, 23, 19, 30), {30}},     {at(2026, 3, 24, 19, 30), {}},
      {at(2026, 3, 23, 19, 31), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dueReminds(e, c.t), c.due);
  // Without the weekly flag only the start's own date counts, so the same time a week later gives
  // nothing.
  e.weekly = false;
  EXPECT_EQ(dueReminds(e, at(2026, 3, 16, 19, 30)), NumberList{30});
  EXPECT_EQ(dueReminds(e, at(2026, 3, 23, 19, 30)), NumberList{});
  // A start without zero-padding cannot be read, and such an event is never due.
  e.start = "2026-3-16 20:00";
  EXPECT_EQ(dueReminds(e, at(2026, 3, 16, 19, 30)), NumberList{});

  // Whole hours leave out the minutes, 90 becomes 1 hour 30 minutes, and there is no unit above
  // the hour: 1440 minutes stay 24 hours.
  for (auto [m, text] : std::vector<std::pair<int, std::string>>{{0, "现在"},
                                                                 {45, "45 分钟后"},
                                                                 {60, "1 小时后"},
                                                                 {90, "1 小时 30 分钟后"},
                                                                 {120, "2 小时后"},
                                                                 {1440, "24 小时后"}}) {
    EXPECT_EQ(leftText(m), text);
  }
  e.start = "2026-03-16 20:00";
  EXPECT_EQ(liveText(e, 90), "【开播提醒】新品\n1 小时 30 分钟后开播（20:00），欢迎准时来看！");
  // A line of --- separates alternative texts, of which one is picked for each call. The pick may
  // differ, so the loop accepts either, but never both together or the separator. With 0 minutes
  // left, {left} reads 现在.
  e.message = "{title} {left}\n---\n{title} {time}";
  for (int i = 0; i < 20; ++i) {
    std::string text = liveText(e, 0);
    EXPECT_TRUE(text == "新品 现在" || text == "新品 20:00") << text;
  }
}

class SchedulerTest : public SceneFixture {
 protected:
  // The base fixture must be set up first, since the network used in the next line belongs to it.
  // The contact gives the member a name that the account's phone knows.
  void SetUp() override {
    SceneFixture::SetUp();
    ASSERT_TRUE(net().saveContacts(std::string(kPhone), {{kMember, "小明"}}).has_value());
  }
  // Sets the wall clock to that local time (nothing wakes up).
  void wallTo(SysTime t) { fx->clock.jumpWall(t - fx->clock.now()); }
  // Edits a copy and normalizes it before it is stored, so a test cannot run with settings that
  // would not pass validation. An invalid edit comes back as an error and fails the assertion
  // here, with its text.
  void change(const std::function<void(Settings&)>& edit) {
    auto updated = account().updateSettings([&](const Settings& s) -> Result<Settings> {
      Settings next = s;
      edit(next);
      if (auto valid = normalizeSettings(next, true, fx->clock.now()); !valid) {
        return std::unexpected(valid.error());
      }
      return next;
    });
    ASSERT_TRUE(updated.has_value()) << updated.error().text;
  }
  // Private messages are in the same log; a chat whose jid ends in @g.us is a group.
  std::size_t groupMessages() {
    std::size_t n = 0;
    for (const auto& m : netLog("message")) n += m.chat.ends_with("@g.us");
    return n;
  }
  // Counts the lines that contain the fragment, not how often it occurs.
  std::size_t logCount(std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& line : fx->logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  // Constructed after the base class but before SetUp runs, so the zone applies to the times each
  // test computes.
  TzGuard tz{"CST-8"};
};

TEST_F(SchedulerTest, ASaveLateInTheMinuteStillRunsOneAfterItWaitsADay) {
  wallTo(at(2026, 3, 9, 8, 0, 40));
  // Saved at 08:00:40, when 20 seconds of the notice's minute are left; a later tick within the
  // minute still finds it.
  change([](Settings& s) { s.schedules = {notice("early", "08:00")}; });
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 1; }, 1min));
  EXPECT_TRUE(fx->logs.contains("定时通知（08:00）开始发送"));

  // The jump lands after 08:00 of the next day, so that day's run is lost for "early" as well, and
  // the count has to stay at 1.
  wallTo(at(2026, 3, 10, 8, 1, 5));
  change([](Settings& s) { s.schedules.push_back(notice("late", "08:00")); });
  fx->clock.advance(2min);
  EXPECT_EQ(groupMessages(), 1u);
  wallTo(at(2026, 3, 11, 7, 59, 50));
  // Both notices run on the third day: the 1 message from before plus 2 makes 3.
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 3; }, 2min));
}

TEST_F(SchedulerTest, TwoNoticesOfOneMinuteGoOneAfterTheOther) {
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([](Settings& s) { s.schedules = {notice("a", "08:00"), notice("b", "08:00")}; });
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 2; }, 2min));
  // The bound below allows for the worst case: the first message typed for 1.3 s and the second
  // for 0.4 s, which leaves 10,000 - 1,300 + 400 = 9,100 ms between them.
  auto messages = netLog("message");
  // The second started 10 s after the first; each waited 0.4 to 1.3 s typing.
  EXPECT_GE(messages[1].atMs - messages[0].atMs, 9'100);
  EXPECT_EQ(logCount("定时通知（08:00）开始发送"), 2u);
}

TEST_F(SchedulerTest, ANoticeGivesUpAfterThirtyMinutesBehindARunningBroadcast) {
  manage({gid, 4242});
  change([](Settings& s) {
    // An hour between groups keeps the long broadcast waiting after its first group, well past the
    // 30 minutes that the queued notice is prepared to wait.
    s.broadcast.intervalSec = 3600;
    s.broadcast.dailyCap = 30;
  });
  ASSERT_TRUE(
      startBroadcastParts(account(), fx->app().runtime.tasks, {gid, 4242}, {BcPart{"长任务"}}));
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([&](Settings& s) { s.schedules = {notice("a", "08:00", {})}; });
  // Taken 10 seconds before the notice is due, so the time until it gives up is a little over 30
  // minutes.
  const SysTime start = fx->clock.now();
  // The limit of 40 minutes leaves room for the half hour of waiting.
  ASSERT_TRUE(advanceUntil(
      [&] { return fx->logs.contains("定时通知（08:00）未执行：该账号已有群通知任务在运行"); },
      40min, 10s));
  EXPECT_GE(fx->clock.now() - start, 30min);
  EXPECT_EQ(groupMessages(), 1u);  // only the long broadcast's first group
}

TEST_F(SchedulerTest, ANoticeTheGovernorHoldsBackWaitsUpToThirtyMinutesOrFailsAtOnce) {
  account().governor.setLinkedAt(std::nullopt);  // no warm-up
  change([](Settings& s) { s.sendBudget.groupPerHour = 1; });
  // The hour's one group message is gone at 08:00: its budget is back at 09:00,
  // beyond the notice's 30 minutes.
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([&](Settings& s) { s.schedules = {notice("a", "08:00")}; });
  fx->clock.jumpWall(15s);
  ASSERT_TRUE(
      account()
          .governor
          .admit(SendPriority::Reply, SendChannel::Group, account().sendBudget(), fx->clock.now())
          .go);
  ASSERT_TRUE(advanceUntil(
      [&] {
        return fx->logs.contains(
            "定时通知（08:00）未执行：本小时群消息额度（1 条）已用完，09:00 恢复");
      },
      1min));
  EXPECT_EQ(groupMessages(), 0u);

  // A back-off pause of five minutes is waited out.
  wallTo(at(2026, 3, 9, 9, 29, 50));
  change([&](Settings& s) { s.schedules = {notice("b", "09:30")}; });
  ASSERT_TRUE(account().governor.rateRefused(fx->clock.now()));
  const SysTime pausedAt = fx->clock.now();
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 1; }, 10min, 1s));
  EXPECT_GE(fx->clock.now() - pausedAt, 5min);
  EXPECT_TRUE(fx->logs.contains("定时通知（09:30）开始发送"));
}

TEST_F(SchedulerTest, QuittingDropsAQueuedNoticeAtOnce) {
  manage({gid, 4242});
  change([](Settings& s) { s.broadcast.intervalSec = 3600; });
  ASSERT_TRUE(
      startBroadcastParts(account(), fx->app().runtime.tasks, {gid, 4242}, {BcPart{"长任务"}}));
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([&](Settings& s) { s.schedules = {notice("a", "08:00")}; });
  // The pending timer shows that the notice has become due and is waiting behind the long
  // broadcast. Stopping any earlier would prove nothing about the queue.
  ASSERT_TRUE(
      advanceUntil([&] { return fx->app().runtime.timers.pending("broadcast queue") == 1; }, 1min));
  // Measured in real time and not on the fixture's clock: the queued notice must not hold up the
  // stop for its remaining wait.
  const auto begun = steady_clock::now();
  EXPECT_TRUE(fx->app().runtime.stopWithin(2s));
  EXPECT_LT(steady_clock::now() - begun, 2s);
  // Neither a start nor a giving up may be logged; the notice just disappears.
  EXPECT_FALSE(fx->logs.contains("定时通知（08:00）"));
}

TEST_F(SchedulerTest, ADisconnectedAccountsItemsStartFailAndSayWhy) {
  net().cutNetwork("one");
  // The cut shows up in the status only after a while, so the test waits for it before anything
  // falls due.
  ASSERT_TRUE(advanceUntil([&] { return !account().status().connected; }, 1min));
  const Reminder birthday{.id = "r1",
                          .enabled = true,
                          .qq = ID{8613700000001},
                          .name = "小明",
                          .kind = "birthday",
                          .date = "03-09",
                          .time = "09:00",
                          .message = "生日快乐"};
  wallTo(at(2026, 3, 9, 8, 59, 50));
  change([&](Settings& s) {
    s.reminders = {birthday};
    s.schedules = {notice("n", "09:00")};
  });
  // Being offline does not keep the items from starting. Both the reminder and the notice are
  // tried, and each logs its own failure.
  ASSERT_TRUE(advanceUntil(
      [&] {
        return fx->logs.contains("定时私信给 小明 失败：") &&
               fx->logs.contains(fmt::format("群通知发送到 {} 失败：", gid));
      },
      2min));
  auto statuses = fx->app().reminderStatuses.remStatuses("one", {birthday});
  // The status begins with the time, as in "03-09 09:00", so the failure mark is searched for
  // inside the text and the reason at its end.
  EXPECT_NE(statuses["r1"].find(" 失败："), std::string::npos) << statuses["r1"];
  EXPECT_TRUE(statuses["r1"].ends_with("未连接")) << statuses["r1"];
  EXPECT_TRUE(netLog("message").empty());
}

TEST_F(SchedulerTest, MuteOffGoesGroupByGroupAndCountsFailures) {
  wa::sim::GroupSpec desc;
  desc.subject = "二群";
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), true, false}};
  std::string second = net().createGroup(desc).value();
  // Two of these groups exist on the network. 4242 was never created, and it is the one failure
  // that the log line counts among the 3 groups.
  manage({gid, groupNumber(wa::makeJid(second, wa::kGroupServer)), 4242});
  // Both groups are muted beforehand; otherwise the checks at the end would hold even if the
  // schedule did nothing.
  ASSERT_TRUE(net().setAnnounce(group, true).has_value());
  ASSERT_TRUE(net().setAnnounce(second, true).has_value());
  wallTo(at(2026, 3, 9, 22, 59, 50));
  change([](Settings& s) {
    s.schedules = {Schedule{.id = "m", .enabled = true, .type = "banOff", .time = "23:00"}};
  });
  // The failing group comes last in the list, and the summary is logged once the groups have been
  // gone through.
  ASSERT_TRUE(advanceUntil(
      [&] { return fx->logs.contains("定时解除全员禁言（23:00）：3 个群，失败 1"); }, 2min));
  EXPECT_FALSE(net().group(group)->announce);
  EXPECT_FALSE(net().group(second)->announce);
}

TEST_F(SchedulerTest, AnAINoticeSendsOneTextToEveryTarget) {
  ChatService service;
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(useChatService(fx->app().global, service));
  // The answer contains Markdown bold marks, which must be gone from the text that is sent and
  // from the one that is remembered.
  service.answerText("**今晚八点**新品上架！");
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([](Settings& s) {
    s.schedules = {Schedule{.id = "ai1",
                            .enabled = true,
                            .type = "ai",
                            .time = "08:00",
                            .message = "写一条上新通知",
                            .reference = "新品：春茶"}};
  });
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 1; }, 2min));
  EXPECT_EQ(netLog("message")[0].text, "今晚八点新品上架！");
  EXPECT_TRUE(fx->logs.contains("AI 定时群发（08:00）开始发送"));
  // Recent texts are kept under the account and the schedule's id, joined by a colon.
  EXPECT_EQ(fx->app().ai.aiRecent("one:ai1"), std::vector<std::string>{"今晚八点新品上架！"});
  ChatPrompt prompt = promptOf(service.requests().at(0));
  EXPECT_TRUE(prompt.system.starts_with("你在帮 QQ 群管理员写发到群里的消息。"));

  // The schedule has no days, so it falls due again on the next morning. This time the service
  // refuses the key, and the log has to carry both the general reason and the service's own
  // message.
  service.answer({401, R"({"error":{"message":"bad key"}})"});
  wallTo(at(2026, 3, 10, 7, 59, 50));
  ASSERT_TRUE(advanceUntil(
      [&] {
        return fx->logs.contains(
            "AI 定时群发（08:00）写作失败：AI 密钥无效或无权限（401）：bad key");
      },
      5min));
  // A failed writing sends nothing, not even the text of the day before.
  EXPECT_EQ(groupMessages(), 1u);
}

TEST_F(SchedulerTest, ALiveReminderUnderAnExhaustedCapSkipsItsGroups) {
  change([](Settings& s) {
    s.broadcast.intervalSec = 10;
    // A cap of 0 is used up from the start. The broadcast still begins and logs that it did, and
    // then counts the single group as skipped.
    s.broadcast.dailyCap = 0;
    s.lives = {LiveEvent{.id = "l",
                         .enabled = true,
                         .title = "新品直播",
                         .start = "2026-03-09 20:00",
                         .remind = {0}}};
  });
  wallTo(at(2026, 3, 9, 19, 59, 50));
  ASSERT_TRUE(advanceUntil(
      [&] { return fx->logs.contains("已达今日群通知上限（0），剩余 1 个群未发送"); }, 2min));
  EXPECT_TRUE(fx->logs.contains("开播提醒“新品直播”（现在） 开始发送"));
  EXPECT_EQ(groupMessages(), 0u);
  EXPECT_EQ(account().status().broadcastTask->skipped, 1);
}

TEST_F(SchedulerTest, AClockSetBackSendsNothingAgainAndOneSetForwardMakesNothingUp) {
  wallTo(at(2026, 3, 9, 7, 59, 50));
  change([](Settings& s) {
    // Each notice has its part: "a" runs before the clock is set back, "later" falls due after
    // that, and "skipped" lies in the stretch that the jump forward passes over.
    s.schedules = {notice("a", "08:00"), notice("later", "08:05"), notice("skipped", "09:30")};
    s.reminders = {Reminder{.id = "x",
                            .enabled = true,
                            .qq = ID{8613700000001},
                            .name = "小明",
                            .kind = "birthday",
                            .date = "03-09",
                            .time = "08:00",
                            .message = "生日快乐"},
                   Reminder{.id = "y",
                            .enabled = true,
                            .qq = ID{8613700000001},
                            .name = "小明",
                            .kind = "other",
                            .date = "03-09",
                            .time = "08:00",
                            .message = "第二条"}};
  });
  // Every message that does not go to a group is a private one.
  auto dms = [&] { return netLog("message").size() - groupMessages(); };
  ASSERT_TRUE(advanceUntil([&] { return groupMessages() == 1 && dms() == 2; }, 2min));
  // One batch, in list order, 5 seconds apart.
  std::vector<std::string> texts;
  for (const auto& m : netLog("message")) {
    if (!m.chat.ends_with("@g.us")) texts.push_back(m.text);
  }
  // Both reminders go to the same person in the same minute, and neither may replace the other.
  EXPECT_EQ(texts, (std::vector<std::string>{"生日快乐", "第二条"}));

  // Gets past 08:00 before the clock is set back, while 08:05 has not come yet. That is why
  // "later" still has its one run ahead of it and "a" has not.
  fx->clock.advance(1min);
  fx->clock.jumpWall(-5min);  // back to about 07:57
  fx->clock.advance(10min);   // through 08:00 and 08:05 again
  EXPECT_EQ(dms(), 2u);
  EXPECT_EQ(groupMessages(), 2u);  // 08:05 ran once, 08:00 not again
  EXPECT_EQ(logCount("定时通知（08:05）开始发送"), 1u);

  fx->clock.jumpWall(90min);  // from about 08:07 to 09:37: 09:30 is not made up
  fx->clock.advance(5min);
  EXPECT_EQ(groupMessages(), 2u);
}

}  // namespace
}  // namespace bw::test
