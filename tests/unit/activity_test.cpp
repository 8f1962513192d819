#include "content/activity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_record.hpp"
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
  void reopen() {
    act.reset();
    act = std::make_unique<Activity>(path, clock, log);
  }
  Json fileJson() const { return *parseJson(test::readText(path)); }

  test::TzGuard tz{"CST-8"};
  test::TempDir dir;
  ManualClock clock{kStart};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  fs::path path = activityFile(dir.path(), "a1");
  std::unique_ptr<Activity> act = std::make_unique<Activity>(path, clock, log);
};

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
  for (const Case& c : {Case{0, 3, 1, 2, "7:Ann:2 8:Bob:1 "}, Case{100, 2, 1, 0, "7:Ann:2 "},
                        Case{200, 1, 0, 2, "8:Bob:1 "}, Case{999, 0, 0, 0, ""}}) {
    auto r = act->report(c.group, 14);
    ASSERT_EQ(r.days.size(), 14u);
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
    EXPECT_EQ(topText(r.topWeek), c.topToday) << c.group;
  }
  EXPECT_EQ(encodeJson(act->report(999, 0)),
            R"({"days":[],"topToday":[],"topWeek":[],"speakers7":0})");
}

TEST_F(ActivityTest, TopListsRankByCountThenNumber) {
  for (int i = 0; i < 5; ++i) act->addMsg(1, 50, "Five");
  act->addMsg(1, 40, "");
  clock.advance(24h);
  for (int i = 0; i < 3; ++i) {
    act->addMsg(1, 50, "");
    act->addMsg(2, 30, "Thirty");
  }
  act->addMsg(1, 20, "");

  auto r = act->report(0, 14);
  EXPECT_EQ(r.days[0].date, "2024-03-06");
  EXPECT_EQ(topText(r.topToday), "30:Thirty:3 50:Five:3 20::1 ");
  EXPECT_EQ(topText(r.topWeek), "50:Five:8 30:Thirty:3 20::1 40::1 ");
  EXPECT_EQ(r.speakers7, 4);
}

TEST_F(ActivityTest, TopListsHoldTenRows) {
  for (int user = 1; user <= 12; ++user) {
    for (int i = 0; i < user; ++i) act->addMsg(1, user, "");
  }
  auto r = act->report(0, 14);
  ASSERT_EQ(r.topToday.size(), 10u);
  EXPECT_EQ(r.topToday.front().qq, 12);
  EXPECT_EQ(r.topToday.back().qq, 3);
  EXPECT_EQ(r.speakers7, 12);
}

TEST_F(ActivityTest, WeekCoversTheLastSevenDays) {
  act->addMsg(1, 60, "");
  clock.advance(6 * 24h);
  EXPECT_EQ(topText(act->report(0, 14).topWeek), "60::1 ");
  EXPECT_EQ(act->report(0, 3).topWeek.size(), 0u);  // fewer days, shorter week
  EXPECT_EQ(act->report(0, 3).speakers7, 0);

  clock.advance(24h);
  auto r = act->report(0, 14);
  EXPECT_TRUE(r.topWeek.empty());
  EXPECT_EQ(r.speakers7, 0);
  EXPECT_EQ(r.days[7].date, "2024-03-05");
  EXPECT_EQ(r.days[7].msgs, 1);
}

TEST_F(ActivityTest, NamesAreCutToFortyCharacters) {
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
  EXPECT_EQ(act->since(), unixSeconds(kStart));
  EXPECT_EQ(topText(act->report(0, 1).topToday), "7:Ann:2 12::1 ");
}

TEST_F(ActivityTest, FlushWritesOnlyChangesAndRetriesFailures) {
  act->flush();  // counting began now: that alone is a change
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fileJson()["since"], unixSeconds(kStart));

  fs::remove(path);
  act->flush();
  EXPECT_FALSE(fs::exists(path));
  act->addJoin(3);
  act->flush();
  EXPECT_EQ(fileJson()["days"]["2024-03-05"]["3"]["joins"], 1);

  Activity unwritable(dir / "missing" / "activity-b.json", clock, log);
  unwritable.addMsg(1, 2, "x");
  unwritable.flush();
  EXPECT_FALSE(fs::exists(dir / "missing" / "activity-b.json"));
  fs::create_directory(dir / "missing");
  unwritable.flush();  // nothing new, but the last write failed
  EXPECT_TRUE(fs::exists(dir / "missing" / "activity-b.json"));
}

TEST_F(ActivityTest, KeepsThirtyOneDaysAndTheirNames) {
  act->addMsg(1, 1, "Old");
  act->addMsg(1, 2, "Keep");
  clock.advance(30 * 24h);  // 2024-04-04: 5 March is the oldest day kept
  act->addMsg(1, 2, "Keep");
  act->flush();
  EXPECT_TRUE(fileJson()["days"].contains("2024-03-05"));
  EXPECT_TRUE(fileJson()["names"].contains("1"));

  clock.advance(24h);
  act->flush();  // nothing changed: nothing is written, expired days included
  EXPECT_TRUE(fileJson()["days"].contains("2024-03-05"));

  act->addLeave(1);
  act->flush();
  auto file = fileJson();
  EXPECT_FALSE(file["days"].contains("2024-03-05"));
  EXPECT_TRUE(file["days"].contains("2024-04-04"));
  EXPECT_EQ(file["names"], Json::parse(R"({"2":"Keep"})"));
}

TEST_F(ActivityTest, LastMessageTimeIsNoonOfTheLastDay) {
  act->addMsg(100, 7, "");
  clock.advance(2 * 24h);
  act->addMsg(200, 7, "");
  act->addJoin(100);

  const auto noonUtcOf = [](std::chrono::sys_days day) { return unixSeconds(day + 4h); };
  EXPECT_EQ(act->lastMsgTime(100, 7), noonUtcOf(2024y / March / 5));
  EXPECT_EQ(act->lastMsgTime(200, 7), noonUtcOf(2024y / March / 7));
  EXPECT_EQ(act->lastMsgTime(100, 8), 0);
  EXPECT_EQ(act->lastMsgTime(300, 7), 0);
}

TEST_F(ActivityTest, ReadsHandWrittenFilesLeniently) {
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
  EXPECT_EQ(topText(r.topWeek), "7:Ann:6 8::1 ");
  EXPECT_EQ(act->lastMsgTime(100, 7), unixSeconds(std::chrono::sys_days(2024y / March / 5) + 4h));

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
  for (const Case& c : {Case{R"({"since": 5})", 5}, Case{R"({"days":null,"names":null})", 0},
                        Case{"{\"days\": {", 0}, Case{"[]", 0}}) {
    test::writeText(path, c.text);
    reopen();
    const std::int64_t since = c.since != 0 ? c.since : unixSeconds(kStart);
    EXPECT_EQ(act->since(), since) << c.text;
    act->addMsg(1, 2, "x");
    EXPECT_EQ(act->report(0, 1).days[0].msgs, 1) << c.text;
    act->flush();
    EXPECT_EQ(fileJson()["since"], since) << c.text;
  }
  // The two damaged files were moved aside before the sound ones replaced them.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("activity-a1.json.corrupt-")) {
      kept.push_back(test::readText(e.path()));
    }
  }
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
        if (i % 100 == 0) act->flush();
      }
    });
  }
  threads.clear();
  act->flush();
  EXPECT_EQ(fileJson()["days"]["2024-03-05"]["1"]["msgs"], 2000);
  EXPECT_EQ(act->report(0, 1).speakers7, 4);
}

}  // namespace
}  // namespace bw
