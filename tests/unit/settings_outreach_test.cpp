// Normalisation of leads, live events and reminders, and the date texts they use.
#include <functional>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "settings/normalize.hpp"
#include "settings/time_text.hpp"

namespace bw {
namespace {

// Local noon of 10 May 2026, whatever the test machine's time zone.
const SysTime kNow = toSysTime({.year = 2026, .month = 5, .day = 10, .hour = 12, .minute = 0});

TEST(TimeText, ReadsClockTimes) {
  for (std::string_view ok : {"00:00", "09:59", "19:30", "23:59"}) EXPECT_TRUE(isClockTime(ok));
  for (std::string_view bad : {"24:00", "9:30", "09:5", "09-30", "09:60", "0930", "09:30:00", ""}) {
    EXPECT_FALSE(isClockTime(bad)) << bad;
  }
}

TEST(TimeText, ReadsYearlyDates) {
  // The year is optional: with one the text is YYYY-MM-DD, without one MM-DD, and then year stays
  // empty.
  auto d = parseMonthDay("1990-05-20");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year, 1990);
  EXPECT_EQ(d->month, 5);
  EXPECT_EQ(d->day, 20);
  d = parseMonthDay("02-30");  // the month's length is not checked
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->year.has_value());
  EXPECT_EQ(d->day, 30);
  // Month and day need two digits and a year needs four. Slashes and spaces are refused here;
  // normalizeReminders rewrites them before it parses.
  for (std::string_view bad : {"5-20", "05-20-1990", "13-01", "00-10", "05-00", "05-32", "90-05-20",
                               "1990/05/20", "1990-05-20 ", "1990 05-20", ""}) {
    EXPECT_FALSE(parseMonthDay(bad)) << bad;
  }
}

TEST(TimeText, ReadsLocalMinutesOfRealDates) {
  // Unlike parseMonthDay, this checks the calendar: 29 February passes in the leap year 2028, but
  // the same day in 2026 is refused, as is 31 April.
  auto m = parseLocalMinute("2028-02-29 20:05");
  ASSERT_TRUE(m);
  EXPECT_EQ(formatLocalMinute(*m), "2028-02-29 20:05");
  // Going through SysTime and back to local text must give the same date and time, whatever the
  // machine's time zone.
  EXPECT_EQ(localDate(toSysTime(*m)), "2028-02-29");
  EXPECT_EQ(localTimeOfDay(toSysTime(*m)), "20:05:00");
  for (std::string_view bad :
       {"2026-02-29 20:00", "2026-5-1 20:00", "2026-05-01 8:00", "2026-05-01T20:00",
        "2026-05-01 24:00", "2026-04-31 10:00", "2026-05-01  20:00", "2026-05-01"}) {
    EXPECT_FALSE(parseLocalMinute(bad)) << bad;
  }
}

TEST(NormalizeLeads, CleansKeywords) {
  // Entries are trimmed and cut to 30 characters before repeats are removed. The 40 k's and the 30
  // k's plus "x" both become 30 k's, so one is left. Case is respected, so "Price" and "price"
  // both stay.
  LeadCfg leads{.keywords = {"  报价 ", "报价", "", "  ", "Price", "price", std::string(40, 'k'),
                             std::string(30, 'k') + "x"}};
  normalizeLeads(leads);
  EXPECT_EQ(leads.keywords,
            (std::vector<std::string>{"报价", "Price", "price", std::string(30, 'k')}));
}

TEST(NormalizeLeads, KeepsAtMost100Keywords) {
  LeadCfg leads;
  // Only even numbers give a word here, so this loop adds 60 keywords and 60 blanks. Blanks do not
  // count towards the limit, which leaves room for 40 more: v0 to v39.
  for (int i = 0; i < 120; ++i) leads.keywords.push_back(i % 2 ? "" : "w" + std::to_string(i));
  for (int i = 0; i < 120; ++i) leads.keywords.push_back("v" + std::to_string(i));
  normalizeLeads(leads);
  ASSERT_EQ(leads.keywords.size(), 100u);
  EXPECT_EQ(leads.keywords.front(), "w0");
  EXPECT_EQ(leads.keywords.back(), "v39");
}

// Valid by default apart from the start, which each test chooses. An empty remind list is an error
// in strict mode, hence the default {0}.
LiveEvent live(std::string start, NumberList remind = {0}, bool weekly = false) {
  return {.title = "新品发布",
          .start = std::move(start),
          .weekly = weekly,
          .remind = std::move(remind)};
}

// Fixes the clock at kNow, because normalizeLives drops old events by their age.
Result<void> normaliseLives(Settings& s, bool strict) { return normalizeLives(s, strict, kNow); }

TEST(NormalizeLives, RewritesTheStart) {
  struct Case {
    std::string_view in;
    std::string_view stored;  // empty: refused
  } cases[] = {
      {"2026-05-11T20:00", "2026-05-11 20:00"},
      {"  2026-05-11 20:00 ", "2026-05-11 20:00"},
      {"2026-05-11T20:00T", ""},  // only the first T is the browser's separator
      {"2026-5-11 20:00", ""},
      {"2026-05-11 20:00:00", ""},
      {"明天晚上", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.lives = {live(std::string(c.in))};
    if (c.stored.empty()) {
      auto r = normaliseLives(s, true);
      ASSERT_FALSE(r) << c.in;
      std::string shown(c.in);
      // Builds the expected quote the way the normaliser changes the text: the first T becomes a
      // space, then the ends are trimmed. For "2026-05-11T20:00T" the error shows "2026-05-11
      // 20:00T".
      if (auto t = shown.find('T'); t != std::string::npos) shown[t] = ' ';
      EXPECT_EQ(r.error().text,
                "开播时间格式应为 YYYY-MM-DD HH:MM：\"" + std::string(trimSpace(shown)) + "\"");
      // Separate settings, so the lenient run starts from the raw text and not from what the
      // strict run may have changed.
      Settings lenient;
      lenient.lives = {live(std::string(c.in))};
      ASSERT_TRUE(normaliseLives(lenient, false));
      EXPECT_TRUE(lenient.lives.empty()) << c.in;
    } else {
      ASSERT_TRUE(normaliseLives(s, true)) << c.in;
      ASSERT_EQ(s.lives.size(), 1u);
      EXPECT_EQ(s.lives[0].start, c.stored);
    }
  }
}

TEST(NormalizeLives, DropsOneOffEventsMoreThanAWeekOld) {
  Settings s;
  // With now at 10 May 12:00, the cutoff for one-off events is 3 May 12:00. The last event has no
  // reminders, which strict mode would report, so success shows that the age check comes first.
  s.lives = {live("2026-05-02 11:00"),              // eight days ago
             live("2026-05-02 11:00", {0}, true),   // weekly: stays
             live("2026-05-04 12:00"),              // six days ago
             live("2026-05-02 11:00", {}, false)};  // dropped before its reminds are checked
  ASSERT_TRUE(normaliseLives(s, true));
  ASSERT_EQ(s.lives.size(), 2u);
  EXPECT_TRUE(s.lives[0].weekly);
  EXPECT_EQ(s.lives[1].start, "2026-05-04 12:00");
}

TEST(NormalizeLives, PicksAtMostFiveReminders) {
  Settings s;
  // Values outside 0 to 1440 and repeats go first, leaving 30, 5, 0, 10, 60, 120. The first five
  // in input order are kept and only then sorted downwards, so 120 is lost although it is the
  // largest.
  s.lives = {live("2026-05-11 20:00", {30, 5, 5, 2000, -1, 0, 10, 60, 120})};
  ASSERT_TRUE(normaliseLives(s, true));
  EXPECT_EQ(s.lives[0].remind, (NumberList{60, 30, 10, 5, 0}));

  s.lives = {live("2026-05-11 20:00", {1440, 1441})};
  ASSERT_TRUE(normaliseLives(s, true));
  EXPECT_EQ(s.lives[0].remind, (NumberList{1440}));
}

TEST(NormalizeLives, NeedsAReminderAndATitle) {
  Settings s;
  // Both values are out of range, so the list is empty after cleaning. Strict mode reports that;
  // lenient mode falls back to a single 0 and keeps the event.
  s.lives = {live("2026-05-11 20:00", {-5, 3000})};
  auto r = normaliseLives(s, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "开播提醒“新品发布”至少要选一个提醒时间");
  ASSERT_TRUE(normaliseLives(s, false));
  EXPECT_EQ(s.lives[0].remind, (NumberList{0}));

  Settings untitled;
  untitled.lives = {live("2026-05-11 20:00")};
  untitled.lives[0].title = "   ";
  r = normaliseLives(untitled, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "开播提醒没有填写直播主题");
  // A missing title does not cost the event its place in lenient mode, unlike a start that cannot
  // be read.
  ASSERT_TRUE(normaliseLives(untitled, false));
  ASSERT_EQ(untitled.lives.size(), 1u);  // lenient keeps it
  EXPECT_EQ(untitled.lives[0].title, "");
}

TEST(NormalizeLives, CleansTextsGroupsAndIds) {
  Settings s;
  s.lives = {live("2026-05-11 20:00")};
  s.lives[0].title = "  " + std::string(70, 't');
  s.lives[0].message = std::string(1100, 'm') + " ";
  s.lives[0].groups = {3, -3, 3, 0, 4};
  // Makes 56 events in all, past the limit of 50. Strict mode cuts the list without an error.
  for (int i = 0; i < 55; ++i) s.lives.push_back(live("2026-05-11 20:00"));
  ASSERT_TRUE(normaliseLives(s, true));
  ASSERT_EQ(s.lives.size(), 50u);
  EXPECT_EQ(s.lives[0].title, std::string(60, 't'));
  EXPECT_EQ(s.lives[0].message, std::string(1000, 'm'));
  EXPECT_EQ(s.lives[0].groups, (NumberList{3, 4}));
  EXPECT_EQ(s.lives[0].id.size(), 11u);
}

// A reminder that passes every check, so a test can break a single field and know what caused the
// error.
Reminder birthday() {
  return {.qq = 8613800000000,
          .name = "王阿姨",
          .kind = "birthday",
          .date = "05-20",
          .time = "09:00",
          .message = "生日快乐"};
}

TEST(NormalizeReminders, ReportsTheFirstProblem) {
  struct Case {
    const char* what;
    // Edits the valid reminder in place. The error names the person, or shows the number when the
    // name is blank, as the "-5" case expects.
    std::function<void(Reminder&)> change;
    std::string_view error;
  } cases[] = {
      {"no number", [](Reminder& r) { r.qq = 0; }, "定时私信（王阿姨）没有填写 QQ 号"},
      {"negative number, no name",
       [](Reminder& r) {
         r.qq = -5;
         r.name = " ";
       },
       "定时私信（-5）没有填写 QQ 号"},
      {"bad date", [](Reminder& r) { r.date = "5月20日"; },
       "定时私信（王阿姨）日期格式应为 MM-DD 或 YYYY-MM-DD：\"5月20日\""},
      {"one-digit month", [](Reminder& r) { r.date = "5-20"; },
       "定时私信（王阿姨）日期格式应为 MM-DD 或 YYYY-MM-DD：\"5-20\""},
      {"lunar 31st",
       [](Reminder& r) {
         // A lunar month has at most 30 days, so 31 is refused here, while the same day in a solar
         // date is accepted.
         r.lunar = true;
         r.date = "08-31";
       },
       "定时私信（王阿姨）农历日期最大是三十"},
      {"bad time", [](Reminder& r) { r.time = "9:00"; },
       "定时私信（王阿姨）时间格式应为 HH:MM：\"9:00\""},
      {"no message", [](Reminder& r) { r.message = "  "; }, "定时私信（王阿姨）没有填写私信内容"},
      {"number before date",
       [](Reminder& r) {
         // Both fields are wrong, and the expected text shows that the number is checked before
         // the date.
         r.qq = 0;
         r.date = "x";
       },
       "定时私信（王阿姨）没有填写 QQ 号"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.reminders = {birthday()};
    c.change(s.reminders[0]);
    auto r = normalizeReminders(s, true);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    // Runs on the same settings after the failed strict pass, so that pass must leave the reminder
    // in the list. Lenient mode then removes it.
    ASSERT_TRUE(normalizeReminders(s, false));
    EXPECT_TRUE(s.reminders.empty()) << c.what;
  }
}

// Normalisation checks only the form of a date and the day limits, not whether the day exists in
// that month, so solar 02-30 and 04-31 pass in strict mode.
TEST(NormalizeReminders, AcceptsWhatTheCalendarChecksLater) {
  struct Case {
    const char* what;
    std::function<void(Reminder&)> change;
  } cases[] = {
      {"solar 02-30", [](Reminder& r) { r.date = "02-30"; }},
      {"solar 04-31", [](Reminder& r) { r.date = "04-31"; }},
      {"lunar 30th",
       [](Reminder& r) {
         r.lunar = true;
         r.date = "1990-08-30";
       }},
      {"solar 31st", [](Reminder& r) { r.date = "1990-01-31"; }},
      {"AI without brief",
       [](Reminder& r) {
         // With useAI set, an empty message is allowed; without it the same reminder would be
         // refused.
         r.useAI = true;
         r.message.clear();
       }},
  };
  for (const auto& c : cases) {
    Settings s;
    s.reminders = {birthday()};
    c.change(s.reminders[0]);
    auto r = normalizeReminders(s, true);
    EXPECT_TRUE(r) << c.what << ": " << r.error().text;
  }
}

TEST(NormalizeReminders, CleansFields) {
  Settings s;
  s.reminders = {birthday(), birthday()};
  // Trimmed, and slashes turned into dashes, before the date is parsed; parseMonthDay alone would
  // refuse this text.
  s.reminders[0].date = " 1990/05/20 ";
  // A kind that is not known becomes "other" without an error, while "anniversary" below is kept.
  s.reminders[0].kind = "生日";
  s.reminders[0].name = "  " + std::string(60, 'n');
  s.reminders[0].message = "  你好  ";
  s.reminders[1].id = "keep";
  s.reminders[1].kind = "anniversary";
  ASSERT_TRUE(normalizeReminders(s, true));
  EXPECT_EQ(s.reminders[0].date, "1990-05-20");
  EXPECT_EQ(s.reminders[0].kind, "other");
  EXPECT_EQ(s.reminders[0].name, std::string(50, 'n'));
  EXPECT_EQ(s.reminders[0].message, "你好");
  EXPECT_EQ(s.reminders[0].id.size(), 11u);
  EXPECT_EQ(s.reminders[1].id, "keep");
  EXPECT_EQ(s.reminders[1].kind, "anniversary");
}

TEST(NormalizeReminders, LooksAtTheFirst300Only) {
  Settings s;
  s.reminders.assign(310, birthday());
  // A zero number is an error in strict mode, so the success below proves that the list is cut to
  // 300 before anything is checked.
  s.reminders[305].qq = 0;  // beyond the limit: never looked at
  ASSERT_TRUE(normalizeReminders(s, true));
  EXPECT_EQ(s.reminders.size(), 300u);
}

// The scheduler tells timed items apart by id: a repeated id in one list gets a
// fresh one, the first keeps its own.
TEST(NormalizeTimedItems, RepeatedIdsInAListBecomeDistinct) {
  Settings s;
  // The type "banOn" needs no content, so these entries can stay short and still pass strict mode.
  s.schedules = {Schedule{.id = "a", .type = "banOn", .time = "08:00"},
                 Schedule{.id = "a", .type = "banOn", .time = "09:00"}};
  s.reminders = {
      Reminder{.id = "a", .qq = ID{5}, .date = "05-20", .time = "09:00", .message = "x"},
      Reminder{.id = "a", .qq = ID{6}, .date = "05-20", .time = "09:00", .message = "x"}};
  s.lives = {LiveEvent{.id = "a", .title = "t", .start = "2026-05-20 20:00", .remind = {0}},
             LiveEvent{.id = "a", .title = "t", .start = "2026-05-20 20:00", .remind = {0}}};
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  // All three lists keep an "a" in first place, so ids have to be distinct within one list only,
  // not across lists.
  EXPECT_EQ(s.schedules[0].id, "a");
  EXPECT_EQ(s.reminders[0].id, "a");
  EXPECT_EQ(s.lives[0].id, "a");
  EXPECT_NE(s.schedules[1].id, "a");
  EXPECT_NE(s.reminders[1].id, "a");
  EXPECT_NE(s.lives[1].id, "a");
  // The replacement has the same length as the id given to an item that had none.
  EXPECT_EQ(s.schedules[1].id.size(), 11u);
}

}  // namespace
}  // namespace bw
