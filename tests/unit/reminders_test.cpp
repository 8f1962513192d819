// Private reminders: which days they fall on (solar and lunar), the next date,
// the years, the placeholders, the status table, and a batch sent on the
// simulated network, one failure not stopping the next.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outreach/reminders.hpp"
#include "settings/time_text.hpp"
#include "support/chat_service.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono;

// Takes its arguments as local time, so the test needs a TzGuard in place before calling it. The
// default of noon is also what nextDate returns for a day.
SysTime at(int y, int m, int d, int hour = 12, int minute = 0) {
  return toSysTime(LocalMinute{.year = y, .month = m, .day = d, .hour = hour, .minute = minute});
}

// The id "r1" matters beyond this helper: the AI test looks up the remembered greeting under it.
// Tests with several reminders must give each its own id.
Reminder reminder(std::string date, bool lunar = false) {
  return Reminder{.id = "r1",
                  .enabled = true,
                  .qq = ID{8613700000001},
                  .name = "小明",
                  .kind = "birthday",
                  .date = std::move(date),
                  .time = "09:00",
                  .message = "生日快乐",
                  .lunar = lunar};
}

class ReminderDatesTest : public ::testing::Test {
 protected:
  // In POSIX notation the sign is reversed, so this is UTC+8, without summer time. Half past
  // midnight on 20 May here is still 16:30 on the 19th in UTC, which tells a local date from a UTC
  // one.
  TzGuard tz{"CST-8"};
};

// Only 02-29 moves to an earlier day among the solar dates; 02-30 and 04-31 are never due. A lunar
// 30th does move, to the 29th when the month has no more days. In 2025 a leap sixth month begins
// on 25 July, so 8 August is its 15th day and a reminder for 06-15 must stay silent.
TEST_F(ReminderDatesTest, DueOnSolarAndLunarDays) {
  struct Case {
    std::string date;
    bool lunar;
    year_month_day day;
    bool due;
  } cases[] = {
      {"05-20", false, 2026y / 5 / 20, true},
      {"1990-05-20", false, 2026y / 5 / 20, true},
      {"05-20", false, 2026y / 5 / 21, false},
      {"02-29", false, 2026y / 2 / 28, true},  // common year: the 28th
      {"02-29", false, 2028y / 2 / 28, false},
      {"02-29", false, 2028y / 2 / 29, true},
      {"02-29", false, 2100y / 2 / 28, true},  // 2100 is no leap year
      {"02-30", false, 2028y / 2 / 29, false},
      {"02-30", false, 2026y / 3 / 2, false},
      {"04-31", false, 2026y / 5 / 1, false},
      {"5-20", false, 2026y / 5 / 20, false},  // does not parse
      {"08-15", true, 2025y / 10 / 6, true},   // mid-autumn 2025
      {"08-15", true, 2025y / 10 / 7, false},
      {"08-30", true, 2025y / 10 / 20, true},  // the eighth month of 2025 has 29 days
      {"06-01", true, 2025y / 6 / 25, true},   // the regular sixth month
      {"06-01", true, 2025y / 7 / 25, false},  // never in the leap sixth month
      {"06-15", true, 2025y / 8 / 8, false},
      {"01-01", true, 1900y / 1 / 30, false},  // before the table
      {"12-30", true, 2101y / 1 / 28, true},   // 2100's twelfth month has 29 days...
      {"12-29", true, 2101y / 1 / 28, true},
      {"01-01", true, 2101y / 1 / 29, false},  // ... and the table ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} lunar={} {}-{}-{}", c.date, c.lunar,
                             static_cast<int>(c.day.year()), static_cast<unsigned>(c.day.month()),
                             static_cast<unsigned>(c.day.day())));
    EXPECT_EQ(dueOn(reminder(c.date, c.lunar), c.day), c.due);
  }
  // A time on that local day counts, whatever its UTC date.
  EXPECT_TRUE(dueOn(reminder("05-20"), at(2026, 5, 20, 0, 30)));
}

// The age is taken from the current year and not from the year of the next date: for 1990-03-08
// the next date is in 2027, yet the answer is 2026 - 1990 = 36. It is -1 where no age can be told,
// as with a date without a year or a year still to come. An impossible date has no next date at
// all.
TEST_F(ReminderDatesTest, NextDateAndYears) {
  const SysTime now = at(2026, 3, 9, 15, 0);
  struct Case {
    std::string date;
    bool lunar;
    std::optional<year_month_day> next;
    int years;
  } cases[] = {
      {"03-09", false, 2026y / 3 / 9, -1},  // today, though its time may be past
      {"1990-03-08", false, 2027y / 3 / 8, 36},
      {"2030-03-10", false, 2026y / 3 / 10, -1},  // a year ahead: no years
      {"02-29", false, 2027y / 2 / 28, -1},
      {"02-30", false, std::nullopt, -1},
      {"1990-08-15", true, 2026y / 9 / 25, 36},  // lunar 2026 began 2026-02-17
      {"2000-12-30", true, 2027y / 2 / 5, 26},
      {"13-01", false, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    Reminder r = reminder(c.date, c.lunar);
    auto next = nextDate(r, now);
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) {
      // nextDate gives noon of the day, not the reminder's own 09:00.
      EXPECT_EQ(*next, at(static_cast<int>(c.next->year()),
                          static_cast<int>(static_cast<unsigned>(c.next->month())),
                          static_cast<int>(static_cast<unsigned>(c.next->day()))));
    }
    EXPECT_EQ(years(r, now), c.years);
  }
  // A lunar age counts in lunar years: before the lunar new year, the year before.
  EXPECT_EQ(years(reminder("1990-01-01", true), at(2026, 2, 16)), 35);
  // Lunar 2026 begins on this day, so the age is 2026 - 1990 = 36. The day before still belonged
  // to lunar 2025 and gave 35.
  EXPECT_EQ(years(reminder("1990-01-01", true), at(2026, 2, 17)), 36);
  EXPECT_EQ(years(reminder("1990-01-01", true), at(1899, 2, 17)), -1);
  // 02-29 comes within 801 days from any day.
  for (SysTime from = at(2026, 1, 1); from < at(2030, 1, 1); from += days(97)) {
    // Steps of 97 days through four years give 16 starting points, on both sides of the leap day
    // in 2028.
    EXPECT_TRUE(nextDate(reminder("02-29"), from).has_value());
  }
}

TEST_F(ReminderDatesTest, FillReplacesThePlaceholdersOnce) {
  Reminder r = reminder("1990-05-20");
  const SysTime now = at(2026, 5, 20);
  EXPECT_EQ(fill(r, "{name}，{years} 岁生日快乐！{qq} {unknown}", now),
            "小明，36 岁生日快乐！8613700000001 {unknown}");
  // Without a name the number takes its place, and without a year of birth {years} becomes empty
  // text. An unknown placeholder, as above, is left as written.
  r.name.clear();
  r.date = "05-20";
  EXPECT_EQ(fill(r, "{name}:{years}:", now), "8613700000001::");
  r.name = "{years}";  // a replacement is not read again
  EXPECT_EQ(fill(r, "{name}", now), "{years}");
}

// A status is found by account and reminder id together. "one" and "one2" share a beginning and
// both have a reminder "a", so a lookup that matched only the start of the account name would mix
// them up.
TEST(ReminderStatusesTest, StatusesAreKeptPerAccountAndDroppedWithTheirReminder) {
  TzGuard tz("CST-8");
  ReminderStatuses table;
  const SysTime when = at(2026, 5, 3, 9, 5);
  table.setRemStatus("one", "a", when, "已发送");
  table.setRemStatus("one", "b", when, "失败：未连接");
  table.setRemStatus("one2", "a", when, "已发送");
  std::vector<Reminder> both{reminder("05-03"), reminder("05-03")};
  both[0].id = "a";
  both[1].id = "b";
  // Reading also prunes: whatever the account has stored for ids not in the list is forgotten. A
  // caller must therefore pass the account's complete list, or it loses the statuses of the
  // reminders left out.
  auto got = table.remStatuses("one", both);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "05-03 09:05 已发送"},
                                                     {"b", "05-03 09:05 失败：未连接"}}));
  both.pop_back();
  EXPECT_EQ(table.remStatuses("one", both).size(), 1u);
  // Puts a reminder with the id "b" back. Its status does not return, which shows that the read
  // before erased it and did not merely hide it.
  both.push_back(both[0]);
  both[1].id = "b";
  EXPECT_EQ(table.remStatuses("one", both).size(), 1u);  // b's status went with it
  EXPECT_EQ(table.remStatuses("one2", {}).size(), 0u);
}

// Runs whole batches against the simulated network. Reminders go only to contacts of the account,
// so the set-up saves kMember as one; any other number stands for a stranger.
class RunRemindersTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    ASSERT_TRUE(net().saveContacts(std::string(kPhone), {{kMember, "小明"}}).has_value());
  }
  void run(const std::vector<Reminder>& batch) {
    // The pause between two reminders is counted on the simulated clock, so the batch has to run
    // under timed, here with a step of 500 ms. The lambda returns true just to give timed a
    // result.
    timed(
        [&] {
          runReminders(account(), batch, fx->app().ai, fx->app().reminderStatuses);
          return true;
        },
        milliseconds(500));
  }
  TzGuard tz{"CST-8"};
};

// The stranger comes first, so a failure that ended the batch would leave no message at all. The
// five seconds are kept after a failed reminder as well. With an empty name, the log shows the
// number instead.
TEST_F(RunRemindersTest, ABatchGoesOutFiveSecondsApartAFailureStopsNothing) {
  Reminder stranger = reminder("03-09");
  stranger.id = "s";
  stranger.qq = ID{8613700000009};
  stranger.name = "";
  Reminder friendly = reminder("1990-03-09");
  friendly.id = "f";
  friendly.message = "{name} {years} 岁生日快乐";
  const SysTime start = fx->clock.now();
  run({stranger, friendly});

  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].chat, std::string(kMember) + "@s.whatsapp.net");
  EXPECT_EQ(messages[0].text, "小明 36 岁生日快乐");
  EXPECT_GE(fx->clock.now() - start, seconds(5));
  EXPECT_TRUE(
      fx->logs.contains("定时私信给 8613700000009 失败：8613700000009 不在这个号的通讯录里"));
  EXPECT_TRUE(fx->logs.contains("已给 小明 发送生日私信"));
  auto statuses = fx->app().reminderStatuses.remStatuses("one", {stranger, friendly});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses["s"].ends_with(
      " 失败：8613700000009 "
      "不在这个号的通讯录里：为避免骚扰陌生人，只能私信已有联系人（或发给自己）"))
      << statuses["s"];
  EXPECT_TRUE(statuses["f"].ends_with(" 已发送"));
  // Compares only the length: the status must be a date, a time and the result, with nothing more.
  // The 04:00 is a placeholder for any time of five characters.
  EXPECT_EQ(statuses["f"].size(), std::string("03-09 04:00 已发送").size());
}

// The fixed message is empty, so the text sent can only come from the chat service. The prompt
// takes the occasion from the kind and the age from the date, 2026 - 1990 = 36.
TEST_F(RunRemindersTest, AnAIGreetingIsWrittenSentAndRemembered) {
  ChatService service;
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(useChatService(fx->app().global, service));
  service.answerText("祝小明生日快乐！");
  Reminder r = reminder("1990-03-09");
  r.useAI = true;
  r.message.clear();
  run({r});
  ASSERT_EQ(service.requests().size(), 1u);
  ChatPrompt prompt = promptOf(service.requests()[0]);
  EXPECT_TRUE(prompt.system.starts_with("你在帮用户写一条发给亲友或客户的 QQ 私信"))
      << prompt.system;
  EXPECT_NE(prompt.user.find("写作要求：写一条生日祝福"), std::string::npos) << prompt.user;
  EXPECT_NE(prompt.user.find("对方称呼：小明\n场合：生日\n今年 36 岁"), std::string::npos);
  ASSERT_EQ(netLog("message").size(), 1u);
  EXPECT_EQ(netLog("message")[0].text, "祝小明生日快乐！");
  // The greeting is remembered under "r:" and the reminder's id, apart from other texts the AI
  // keeps.
  EXPECT_EQ(fx->app().ai.aiRecent("r:r1"), std::vector<std::string>{"祝小明生日快乐！"});

  // A writer that fails records the failure and sends nothing.
  service.answer({500, "down", "text/plain"});
  // The first message is still in the log, so a count of 1 means this run sent none. There is no
  // fallback text after a failure.
  run({r});
  EXPECT_EQ(netLog("message").size(), 1u);
  EXPECT_TRUE(fx->logs.contains("定时私信给 小明 失败：AI 接口返回 500：down"));
}

}  // namespace
}  // namespace bw::test
