/*
 * Checks how messages, joins and leaves are counted per local day and group, how reports are drawn
 * from the counts, and how the counts survive in a JSON file. The tests feed an Activity object,
 * move a hand-driven clock to reach other days, and then read its report, its last message times
 * or the file. The file is written by flush, so a test flushes before it looks there, and reopen
 * swaps in a new object that loads it again. A second, simpler implementation keyed by texts gets
 * the same calls in one long random run, and both must agree to the byte. Dates depend on the time
 * zone, so the fixture fixes one.
 */
#include "content/activity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "core/thread_group.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::March;

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// 2024-03-05 10:00 at UTC+8.
const SysTime kStart = std::chrono::sys_days(2024y / March / 5) + 2h;

class ActivityTest : public ::testing::Test {
 protected:
  // The old object goes first, so that two of them never share the path. Nothing is flushed here:
  // counts that should survive must be flushed before.
  void reopen() {
    act.reset();
    act = std::make_unique<Activity>(path, clock, log);
  }
  // Needs a file that exists and parses, since the result is dereferenced directly.
  Json fileJson() const { return *parseJson(test::readText(path)); }

  // Members are built in this order and destroyed in reverse. The zone has to be in force before
  // any date is formed, and act comes last because it uses the path, the clock and the log. In
  // POSIX notation CST-8 means UTC+8.
  test::TzGuard tz{"CST-8"};
  test::TempDir dir;
  ManualClock clock{kStart};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  fs::path path = activityFile(dir.path(), "a1");
  std::unique_ptr<Activity> act = std::make_unique<Activity>(path, clock, log);
};

// Gives rows as "number:name:count " with a space after each, so a speaker without a name reads
// "20::1 " and an empty list gives an empty text.
std::string topText(const std::vector<TopRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{}:{}:{} ", r.qq, r.name, r.count);
  return out;
}

TEST_F(ActivityTest, ReportSumsDaysAndGroups) {
  act->addMsg(100, 7, "Ann");
  act->addMsg(100, 7, "Ann");
  act->addMsg(200, 8, "Bob");
  act->addJoin(100);
  act->addLeave(200);
  act->addLeave(200);

  struct Case {
    std::int64_t group;
    std::int64_t msgs, joins, leaves;
    std::string topToday;
  };
  // Group 0 adds up all groups, here 2 + 1 = 3 messages. Group 999 was never counted and yields
  // rows of zeros rather than an error or fewer days.
  for (const Case& c : {Case{0, 3, 1, 2, "7:Ann:2 8:Bob:1 "}, Case{100, 2, 1, 0, "7:Ann:2 "},
                        Case{200, 1, 0, 2, "8:Bob:1 "}, Case{999, 0, 0, 0, ""}}) {
    auto r = act->report(c.group, 14);
    ASSERT_EQ(r.days.size(), 14u);
    // Rows run from today backwards. Five days before 5 March 2024 is 29 February, so the dates
    // follow the calendar through a leap year.
    EXPECT_EQ(r.days.front().date, "2024-03-05");
    EXPECT_EQ(r.days[5].date, "2024-02-29");
    EXPECT_EQ(r.days.back().date, "2024-02-21");
    EXPECT_EQ(r.days[0].msgs, c.msgs) << c.group;
    EXPECT_EQ(r.days[0].joins, c.joins) << c.group;
    EXPECT_EQ(r.days[0].leaves, c.leaves) << c.group;
    for (std::size_t i = 1; i < r.days.size(); ++i) {
      EXPECT_EQ(r.days[i].msgs + r.days[i].joins + r.days[i].leaves, 0);
    }
    EXPECT_EQ(topText(r.topToday), c.topToday) << c.group;
    // Everything was counted today, so the week's list equals today's.
    EXPECT_EQ(topText(r.topWeek), c.topToday) << c.group;
  }
  // Comparing the encoded text also fixes the names and the order of the report's keys. No days
  // asked for means no rows and no speakers.
  EXPECT_EQ(encodeJson(act->report(999, 0)),
            R"({"days":[],"topToday":[],"topWeek":[],"speakers7":0})");
}

TEST_F(ActivityTest, TopListsRankByCountThenNumber) {
  for (int i = 0; i < 5; ++i) act->addMsg(1, 50, "Five");
  act->addMsg(1, 40, "");
  // From here on "today" is 6 March; the five messages of user 50 and the one of user 40 count for
  // the week alone.
  clock.advance(24h);
  for (int i = 0; i < 3; ++i) {
    act->addMsg(1, 50, "");
    act->addMsg(2, 30, "Thirty");
  }
  act->addMsg(1, 20, "");

  auto r = act->report(0, 14);
  EXPECT_EQ(r.days[0].date, "2024-03-06");
  // Users 30 and 50 tie with three messages each, so the smaller number comes first. The name
  // "Five" holds from the day before, as an empty name does not replace it.
  EXPECT_EQ(topText(r.topToday), "30:Thirty:3 50:Five:3 20::1 ");
  // User 50 has 5 + 3 = 8 over both days; 20 and 40 tie with one each and again stand in order of
  // number.
  EXPECT_EQ(topText(r.topWeek), "50:Five:8 30:Thirty:3 20::1 40::1 ");
  EXPECT_EQ(r.speakers7, 4);
}

TEST_F(ActivityTest, TopListsHoldTenRows) {
  // User n sends n messages, so the ranking runs from 12 down and users 2 and 1 fall off the end.
  for (int user = 1; user <= 12; ++user) {
    for (int i = 0; i < user; ++i) act->addMsg(1, user, "");
  }
  auto r = act->report(0, 14);
  ASSERT_EQ(r.topToday.size(), 10u);
  EXPECT_EQ(r.topToday.front().qq, 12);
  EXPECT_EQ(r.topToday.back().qq, 3);
  // Speakers are counted before the list is cut to ten rows.
  EXPECT_EQ(r.speakers7, 12);
}

TEST_F(ActivityTest, WeekCoversTheLastSevenDays) {
  act->addMsg(1, 60, "");
  // Six days later the message lies in the seventh and last day of the week, today being the
  // first.
  clock.advance(6 * 24h);
  EXPECT_EQ(topText(act->report(0, 14).topWeek), "60::1 ");
  EXPECT_EQ(act->report(0, 3).topWeek.size(), 0u);  // fewer days, shorter week
  EXPECT_EQ(act->report(0, 3).speakers7, 0);

  clock.advance(24h);
  auto r = act->report(0, 14);
  EXPECT_TRUE(r.topWeek.empty());
  EXPECT_EQ(r.speakers7, 0);
  // One day further it has left the week but still shows in the 14 rows, at index 7.
  EXPECT_EQ(r.days[7].date, "2024-03-05");
  EXPECT_EQ(r.days[7].msgs, 1);
}

TEST_F(ActivityTest, NamesAreCutToFortyCharacters) {
  // The character takes three bytes in UTF-8, so a limit counted in bytes would cut elsewhere and
  // could split one.
  std::string longName;
  for (int i = 0; i < 45; ++i) longName += "名";
  act->addMsg(1, 7, longName);
  std::string want;
  for (int i = 0; i < 40; ++i) want += "名";
  EXPECT_EQ(act->report(0, 1).topToday[0].name, want);

  act->addMsg(1, 7, "");  // no name: the last one stays
  EXPECT_EQ(act->report(0, 1).topToday[0].name, want);
  act->addMsg(1, 7, "Neu");
  EXPECT_EQ(act->report(0, 1).topToday[0].name, "Neu");
}

TEST_F(ActivityTest, FileFormHasSortedKeys) {
  // Group 9 is counted before 10, but the file sorts its keys as texts: "10" before "9", and "12"
  // before "7" among the users. User 12 never gave a name and so has no entry under "names".
  act->addMsg(9, 7, "Ann");
  act->addMsg(10, 12, "");
  act->addMsg(10, 7, "Ann");
  act->addJoin(10);
  act->flush();
  EXPECT_EQ(test::readText(path), fmt::format(R"({{
  "days": {{
    "2024-03-05": {{
      "10": {{
        "msgs": 2,
        "joins": 1,
        "leaves": 0,
        "users": {{
          "12": 1,
          "7": 1
        }}
      }},
      "9": {{
        "msgs": 1,
        "joins": 0,
        "leaves": 0,
        "users": {{
          "7": 1
        }}
      }}
    }}
  }},
  "names": {{
    "7": "Ann"
  }},
  "since": {}
}})",
                                              unixSeconds(kStart)));

  reopen();
  // The start of counting comes from the file and is not set anew when it is loaded.
  EXPECT_EQ(act->since(), unixSeconds(kStart));
  EXPECT_EQ(topText(act->report(0, 1).topToday), "7:Ann:2 12::1 ");
}

TEST_F(ActivityTest, FlushWritesOnlyChangesAndRetriesFailures) {
  act->flush();  // counting began now: that alone is a change
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fileJson()["since"], unixSeconds(kStart));

  // With the file gone, any write would show. The next flush has nothing new and must leave it
  // missing, while the join after that brings it back.
  fs::remove(path);
  act->flush();
  EXPECT_FALSE(fs::exists(path));
  act->addJoin(3);
  act->flush();
  EXPECT_EQ(fileJson()["days"]["2024-03-05"]["3"]["joins"], 1);

  // The folder does not exist yet, so the first write has to fail. The changes must stay marked as
  // unsaved for the second flush to write them.
  Activity unwritable(dir / "missing" / "activity-b.json", clock, log);
  unwritable.addMsg(1, 2, "x");
  unwritable.flush();
  EXPECT_FALSE(fs::exists(dir / "missing" / "activity-b.json"));
  fs::create_directory(dir / "missing");
  unwritable.flush();  // nothing new, but the last write failed
  EXPECT_TRUE(fs::exists(dir / "missing" / "activity-b.json"));
}

TEST_F(ActivityTest, KeepsThirtyOneDaysAndTheirNames) {
  // User 1 speaks on this day only, user 2 again thirty days later; their names must part ways
  // when the day expires.
  act->addMsg(1, 1, "Old");
  act->addMsg(1, 2, "Keep");
  clock.advance(30 * 24h);  // 2024-04-04: 5 March is the oldest day kept
  act->addMsg(1, 2, "Keep");
  act->flush();
  EXPECT_TRUE(fileJson()["days"].contains("2024-03-05"));
  EXPECT_TRUE(fileJson()["names"].contains("1"));

  // It is now 5 April and 31 days reach back to 6 March, so 5 March has expired.
  clock.advance(24h);
  act->flush();  // nothing changed: nothing is written, expired days included
  EXPECT_TRUE(fileJson()["days"].contains("2024-03-05"));

  // A new count gives the next flush something to write, and that write leaves out the expired
  // day.
  act->addLeave(1);
  act->flush();
  auto file = fileJson();
  EXPECT_FALSE(file["days"].contains("2024-03-05"));
  EXPECT_TRUE(file["days"].contains("2024-04-04"));
  // A name goes with the last kept day on which its user was counted. User 1 has none left.
  EXPECT_EQ(file["names"], Json::parse(R"({"2":"Keep"})"));
}

TEST_F(ActivityTest, LastMessageTimeIsNoonOfTheLastDay) {
  act->addMsg(100, 7, "");
  clock.advance(2 * 24h);
  act->addMsg(200, 7, "");
  // A join is no message: user 7 spoke last in group 100 on 5 March, and that must not move to the
  // 7th.
  act->addJoin(100);

  // Noon at UTC+8 is 04:00 UTC. The counts hold days and no times of day, so noon stands for the
  // whole day.
  const auto noonUtcOf = [](std::chrono::sys_days day) { return unixSeconds(day + 4h); };
  EXPECT_EQ(act->lastMsgTime(100, 7), noonUtcOf(2024y / March / 5));
  EXPECT_EQ(act->lastMsgTime(200, 7), noonUtcOf(2024y / March / 7));
  // Zero means no message on record, both for an unknown user in a known group and for an unknown
  // group.
  EXPECT_EQ(act->lastMsgTime(100, 8), 0);
  EXPECT_EQ(act->lastMsgTime(300, 7), 0);
}

TEST_F(ActivityTest, ReadsHandWrittenFilesLeniently) {
  // Keys are matched whatever their case, absent counts are zero, unknown keys are passed over,
  // and a day whose key is not a date is left out.
  test::writeText(path, R"({
    "DAYS": {
      "2024-03-05": {"100": {"MSGS": 3, "Joins": 1, "LEAVES": 2, "Users": {"7": 2, "8": 1}}},
      "2024-03-04": {"100": {"msgs": 4, "users": {"7": 4}}, "200": null},
      "not a date": {"100": {"users": {"7": 9}}}
    },
    "Names": {"7": "Ann"},
    "Since": 1700000000,
    "extra": [1, 2]
  })");
  reopen();
  EXPECT_EQ(act->since(), 1700000000);
  auto r = act->report(100, 14);
  EXPECT_EQ(r.days[0].msgs, 3);
  EXPECT_EQ(r.days[0].joins, 1);
  EXPECT_EQ(r.days[0].leaves, 2);
  EXPECT_EQ(r.days[1].msgs, 4);
  // User 7 has 2 + 4 = 6 over the two valid days. The 9 under "not a date" would have made it 15.
  EXPECT_EQ(topText(r.topWeek), "7:Ann:6 8::1 ");
  EXPECT_EQ(act->lastMsgTime(100, 7), unixSeconds(std::chrono::sys_days(2024y / March / 5) + 4h));

  // Loading alone is no change, so the flush must leave the hand-written layout as it is.
  const std::string before = test::readText(path);
  act->flush();  // nothing changed since loading
  EXPECT_EQ(test::readText(path), before);

  act->addMsg(200, 9, "");  // the null group entry holds counts like any other
  EXPECT_EQ(act->report(200, 1).days[0].msgs, 1);
}

TEST_F(ActivityTest, MissingPartsAndDamagedFilesStartAfresh) {
  struct Case {
    const char* text;
    std::int64_t since;
  };
  // The first two texts are valid JSON with parts missing; the third breaks off and the fourth is
  // no object. A since of 0 marks the cases in which counting starts at the clock's present time.
  for (const Case& c : {Case{R"({"since": 5})", 5}, Case{R"({"days":null,"names":null})", 0},
                        Case{"{\"days\": {", 0}, Case{"[]", 0}}) {
    test::writeText(path, c.text);
    reopen();
    const std::int64_t since = c.since != 0 ? c.since : unixSeconds(kStart);
    EXPECT_EQ(act->since(), since) << c.text;
    // Every case must leave an object that still counts and can write a sound file over the old
    // one.
    act->addMsg(1, 2, "x");
    EXPECT_EQ(act->report(0, 1).days[0].msgs, 1) << c.text;
    act->flush();
    EXPECT_EQ(fileJson()["since"], since) << c.text;
  }
  // The two damaged files were moved aside before the sound ones replaced them.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // The part after "corrupt-" is left open and only the beginning of the name is compared.
    if (e.path().filename().string().starts_with("activity-a1.json.corrupt-")) {
      kept.push_back(test::readText(e.path()));
    }
  }
  // A directory is listed in no fixed order, so the contents are sorted; "[" comes before "{" in
  // ASCII.
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"[]", "{\"days\": {"}));
  EXPECT_TRUE(logs.contains("活跃度统计文件损坏"));
}

TEST_F(ActivityTest, ConcurrentAddsAndFlushesCountEverything) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        act->addMsg(1, t + 1, "n");
        // Flushes run while other threads are counting. A count added during a write must neither
        // be lost nor be taken for saved, or the final total would fall short.
        if (i % 100 == 0) act->flush();
      }
    });
  }
  // Destroying a jthread joins it, so all counts are in before the last flush.
  threads.clear();
  act->flush();
  // Four threads with 500 messages each.
  EXPECT_EQ(fileJson()["days"]["2024-03-05"]["1"]["msgs"], 2000);
  EXPECT_EQ(act->report(0, 1).speakers7, 4);
}

// The counts kept as the file has them (texts for dates, groups and users) and
// the report made from them the way it was made before the counts moved to
// numbers: the reference the answers and files must still match byte for byte.
class TextKeyedActivity {
 public:
  // Keeps a reference to the clock, which must outlive this object and is shared with the Activity
  // it is compared with.
  explicit TextKeyedActivity(const Clock& clock) : clock_(clock) {}

  // Counts under today's local date. An empty name leaves the stored one alone, and any other is
  // cut to kActivityNameMax characters and replaces it.
  void addMsg(std::int64_t group, std::int64_t user, std::string_view name) {
    DayStat& day = entry(group);
    ++day.msgs;
    ++day.users[std::to_string(user)];
    if (!name.empty()) data.names[std::to_string(user)] = cutRunes(name, kActivityNameMax);
  }
  void addJoin(std::int64_t group) { ++entry(group).joins; }
  void addLeave(std::int64_t group) { ++entry(group).leaves; }

  // Removes expired days first and then the names no remaining day mentions. The other way round,
  // names used only on expired days would stay.
  void prune() {
    std::string cutoff = daysBefore(kActivityKeepDays - 1);
    // Dates are written year first with leading zeros, so comparing them as texts is comparing
    // them in time.
    std::erase_if(data.days, [&](const auto& day) { return day.first < cutoff; });
    std::map<std::string, bool> counted;
    for (const auto& [date, groups] : data.days) {
      for (const auto& [group, stat] : groups) {
        for (const auto& [user, count] : stat.users) counted[user] = true;
      }
    }
    std::erase_if(data.names, [&](const auto& name) { return !counted.contains(name.first); });
  }

  // Walks back from today: row 0 also feeds today's tally and rows 0 to 6 the week's. A report of
  // three days therefore has a week of three days. Group 0 matches every group.
  ActivityReport report(std::int64_t group, int days) const {
    std::map<std::int64_t, std::int64_t> todayTally;
    std::map<std::int64_t, std::int64_t> weekTally;
    ActivityReport r;
    for (int i = 0; i < days; ++i) {
      DayRow row{.date = daysBefore(i)};
      if (auto day = data.days.find(row.date); day != data.days.end()) {
        for (const auto& [key, stat] : day->second) {
          if (group != 0 && key != std::to_string(group)) continue;
          row.msgs += stat.msgs;
          row.joins += stat.joins;
          row.leaves += stat.leaves;
          for (const auto& [userKey, count] : stat.users) {
            // A user whose count is zero or below, as a file might hold, appears in no list and is
            // not a speaker.
            if (count <= 0) continue;
            if (i == 0) todayTally[std::stoll(userKey)] += count;
            if (i < 7) weekTally[std::stoll(userKey)] += count;
          }
        }
      }
      r.days.push_back(std::move(row));
    }
    auto top = [&](const std::map<std::int64_t, std::int64_t>& tally) {
      std::vector<TopRow> rows;
      for (const auto& [user, count] : tally)
        rows.push_back({.qq = user, .name = {}, .count = count});
      // The tally is ordered by number and the sort is stable, so equal counts keep the smaller
      // number first.
      std::stable_sort(rows.begin(), rows.end(),
                       [](const TopRow& a, const TopRow& b) { return a.count > b.count; });
      if (rows.size() > kActivityTopRows) rows.resize(kActivityTopRows);
      for (auto& row : rows) {
        if (auto name = data.names.find(std::to_string(row.qq)); name != data.names.end()) {
          row.name = name->second;
        }
      }
      return rows;
    };
    r.topToday = top(todayTally);
    r.topWeek = top(weekTally);
    // Taken from the full tally and not from the list, which is cut to kActivityTopRows.
    r.speakers7 = static_cast<std::int64_t>(weekTally.size());
    return r;
  }

  // Goes through the days from the newest and stops at the first on which the user has messages in
  // this group. Gives local noon of that day, or 0 if there is none.
  std::int64_t lastMsgTime(std::int64_t group, std::int64_t user) const {
    for (auto day = data.days.rbegin(); day != data.days.rend(); ++day) {
      auto stat = day->second.find(std::to_string(group));
      if (stat == day->second.end()) continue;
      auto count = stat->second.users.find(std::to_string(user));
      if (count == stat->second.users.end() || count->second <= 0) continue;
      std::tm tm{};
      // For "2024-03-05" this gives 124, month 2 and day 5, as tm counts years from 1900 and
      // months from 0.
      tm.tm_year = std::stoi(day->first.substr(0, 4)) - 1900;
      tm.tm_mon = std::stoi(day->first.substr(5, 2)) - 1;
      tm.tm_mday = std::stoi(day->first.substr(8, 2));
      tm.tm_hour = 12;
      // Lets mktime work out whether summer time applies on that day.
      tm.tm_isdst = -1;
      return static_cast<std::int64_t>(std::mktime(&tm));
    }
    return 0;
  }

  // Open to the test, which sets the start of counting itself and encodes the whole for the
  // comparison of files.
  ActivityData data;

 private:
  // Steps back in calendar days, not in spans of 24 hours, so days of 23 or 25 hours are neither
  // skipped nor repeated.
  std::string daysBefore(int n) const {
    LocalTime t = localTime(clock_.now());
    std::chrono::sys_days day = std::chrono::year(t.year) / t.month / t.day;
    std::chrono::year_month_day ymd(day - std::chrono::days(n));
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  }
  // Creates the day and the group on first use, so a join without any message also makes an entry.
  DayStat& entry(std::int64_t group) {
    return data.days[localDate(clock_.now())][std::to_string(group)];
  }

  const Clock& clock_;
};

TEST_F(ActivityTest, AnswersAndFileMatchTheTextKeyedForm) {
  TextKeyedActivity reference(clock);
  reference.data.since = unixSeconds(kStart);
  // Forty days of three groups (one of them with a negative number, whose text
  // sorts before the others), speakers whose numbers sort differently as texts
  // and as numbers, ties, names that change and names cut to 40 characters.
  const std::vector<std::int64_t> groups = {9, 10, -4};
  // A fixed seed gives the same calls on every run, so a mismatch can be repeated.
  std::minstd_rand dice(7);
  for (int day = 0; day < 40; ++day) {
    for (int i = 0; i < 400; ++i) {
      std::int64_t group = groups[dice() % groups.size()];
      // Users fall in 7 to 126 or 80 to 199. The ranges overlap, and texts such as "100" and "80"
      // sort the other way round than their numbers.
      std::int64_t user = (dice() % 2 == 0 ? 7 : 80) + static_cast<std::int64_t>(dice() % 120);
      std::string name =
          dice() % 3 == 0 ? "" : fmt::format("友{}-{}", user, std::string(dice() % 50, 'x'));
      act->addMsg(group, user, name);
      reference.addMsg(group, user, name);
      if (i % 97 == 0) {
        act->addJoin(group);
        reference.addJoin(group);
      }
      if (i % 131 == 0) {
        act->addLeave(group);
        reference.addLeave(group);
      }
    }
    // On each of the first three days 500 numbers speak that never return: 1500 speakers who have
    // expired by the end.
    for (int i = 0; day < 3 && i < 500; ++i) {  // speakers who fall silent and expire
      act->addMsg(9, 100000 + day * 500 + i, "gone");
      reference.addMsg(9, 100000 + day * 500 + i, "gone");
    }
    if (day == 25) {
      act->flush();
      reopen();  // the counts read back from the file hold as before
    }
    if (day == 35) act->flush();  // most speakers have expired: they are numbered afresh
    // The extra 37 minutes move the time of day from 10:00 towards midnight. After 22 steps it is
    // 23:34, and the next leads to 00:11 two dates later, so one calendar day stays without
    // counts.
    clock.advance(24h + 37min);
  }
  // Group 11 was never counted, and neither was user 5 further down: both forms must agree on
  // absent entries too.
  for (std::int64_t group : {0, 9, 10, -4, 11}) {
    for (int days : {0, 1, 3, 7, 14, 31}) {
      EXPECT_EQ(encodeJson(act->report(group, days)), encodeJson(reference.report(group, days)))
          << group << " over " << days << " days";
    }
    for (std::int64_t user : {7, 80, 126, 199, 5}) {
      EXPECT_EQ(act->lastMsgTime(group, user), reference.lastMsgTime(group, user))
          << group << " " << user;
    }
  }

  act->flush();
  // Activity drops expired days when it writes, so the reference has to drop them as well before
  // the two files can match.
  reference.prune();
  fs::path expected = dir / "expected.json";
  ASSERT_TRUE(saveJSON(expected, toJson(reference.data)));
  EXPECT_EQ(test::readText(path), test::readText(expected));
}

TEST_F(ActivityTest, DaysEndAtLocalMidnightWhateverTheirLength) {
  struct Case {
    const char* zone;
    SysTime start;      // some time on the first day
    // Both New York cases start at 01:00 local time: 22 of the 23 hours are left in March and 24
    // of the 25 in November. The first case starts at 10:00 and has 14 hours left.
    Duration untilEnd;  // from `start` to the next local midnight
    const char* first;
    const char* second;
  };
  // 2024-03-10 in New York lasts 23 hours (clocks go forward at 02:00), and
  // 2024-11-03 25 hours.
  const Case cases[] = {
      {"CST-8", kStart, 14h, "2024-03-05", "2024-03-06"},
      {"EST5EDT,M3.2.0,M11.1.0", std::chrono::sys_days(2024y / March / 10) + 6h, 22h, "2024-03-10",
       "2024-03-11"},
      {"EST5EDT,M3.2.0,M11.1.0", std::chrono::sys_days(2024y / std::chrono::November / 3) + 5h, 24h,
       "2024-11-03", "2024-11-04"},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's zone for this round. The clock and the counts are made after it, so
    // no date is formed under the old one.
    test::TzGuard zone(c.zone);
    ManualClock day(c.start);
    Activity counts(dir / "day.json", day, log);
    counts.addMsg(1, 5, "");
    // The last second before midnight still belongs to the first day, and midnight itself, one
    // second on, to the second.
    day.advance(c.untilEnd - 1s);
    counts.addMsg(1, 5, "");
    day.advance(1s);
    counts.addMsg(1, 5, "");
    counts.addMsg(1, 6, "");
    auto r = counts.report(0, 2);
    EXPECT_EQ(r.days[0].date, c.second) << c.zone;
    EXPECT_EQ(r.days[0].msgs, 2) << c.zone;
    EXPECT_EQ(r.days[1].date, c.first) << c.zone;
    EXPECT_EQ(r.days[1].msgs, 2) << c.zone;
    EXPECT_EQ(topText(r.topToday), "5::1 6::1 ") << c.zone;

    // The clock stood at midnight, so this lands one hour before the start: 09:00 in the first
    // case and exactly 00:00 in the New York ones, the earliest moment of the first day. The date
    // must follow the clock backwards too.
    day.jumpWall(-(c.untilEnd + 1h));  // the wall clock set back into the first day
    counts.addMsg(1, 7, "");
    EXPECT_EQ(counts.report(0, 2).days[0].date, c.first) << c.zone;
  }
}

}  // namespace
}  // namespace bw
