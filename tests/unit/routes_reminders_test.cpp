// The reminder and activity routes over real HTTP: next dates with lunar
// labels, the status table, previews (which send and remember nothing), and
// the activity report with and without a group.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "settings/time_text.hpp"
#include "support/app_fixture.hpp"
#include "support/chat_service.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// A body that is not JSON becomes a null value, whose size is 0, so the size checks in the tests
// fail on it.
Json jsonOf(const HttpReply& reply) {
  auto parsed = parseJson(reply.body);
  return parsed ? *parsed : Json();
}

class ReminderRoutesTest : public ::testing::Test {
 protected:
  // jumpWall takes a distance, not a target, so the current time is subtracted. The conversion
  // from local time depends on the zone that tz has already set.
  ReminderRoutesTest() {
    fx.start();
    // 2026-03-09 09:00 local time.
    fx.clock.jumpWall(toSysTime(LocalMinute{2026, 3, 9, 9, 0}) - fx.clock.now());
  }
  // Declared before fx, so the zone is in place before the application is built and the guard is
  // destroyed after it.
  TzGuard tz{"CST-8"};
  AppFixture fx;
};

TEST_F(ReminderRoutesTest, NextDatesWithLunarLabels) {
  // Days count from 2026-03-09: the lunar date 08-15 falls on 2026-09-25, which is 22 days left in
  // March, 153 for April to August and 25 in September, 200 in all. A date that cannot exist or is
  // not zero-padded gives -1 and empty texts. The year is ignored, slashes and outer spaces are
  // accepted, today counts as 0, and only lunar dates get a label.
  struct Case {
    std::string element;
    std::int64_t days;
    std::string solar, text;
  } cases[] = {
      {R"({"date":"08-15","lunar":true})", 200, "2026-09-25", "农历八月十五"},
      {R"({"date":"01-01","lunar":true})", 334, "2027-02-06", "农历正月初一"},
      {R"({"date":"12-30","lunar":true})", 333, "2027-02-05", "农历腊月三十"},
      {R"({"date":"11-20","lunar":true})", 294, "2026-12-28", "农历冬月二十"},
      {R"({"date":"06-21","lunar":true})", 147, "2026-08-03", "农历六月廿一"},
      {R"({"date":"02-31","lunar":true})", -1, "", ""},
      {R"({"date":"1990/03/10"})", 1, "2026-03-10", ""},
      {R"({"date":" 03-09 "})", 0, "2026-03-09", ""},
      {R"({"date":"3-10"})", -1, "", ""},
      {R"({"date":"02-30"})", -1, "", ""},
      {R"({"date":"13-01","lunar":true})", -1, "", ""},
  };
  std::string body = "[";
  // The opening bracket alone has size 1, so the first element gets no comma before it.
  for (const auto& c : cases) body += (body.size() > 1 ? "," : "") + c.element;
  auto reply = fx.call("POST", "/api/reminders/next", body + "]");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json got = jsonOf(reply);
  // Answers come back in the order of the request, one for each element, even for bad dates; the
  // loop below indexes both lists together and needs equal sizes.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].element);
    EXPECT_EQ(got[i]["days"], cases[i].days);
    EXPECT_EQ(got[i]["solar"], cases[i].solar);
    EXPECT_EQ(got[i]["text"], cases[i].text);
  }
}

// The 301st element is dropped without an error. An object, a bare number, a date of the wrong
// type and an empty body are refused as a whole.
TEST_F(ReminderRoutesTest, NextAnswersAtMost300AndNeedsAnArray) {
  std::string body = "[";
  for (int i = 0; i < 301; ++i) body += std::string(i ? "," : "") + R"({"date":"05-20"})";
  Json got = jsonOf(fx.call("POST", "/api/reminders/next", body + "]"));
  EXPECT_EQ(got.size(), 300u);
  for (const char* bad : {R"({"date":"05-20"})", "5", R"([{"date":5}])", ""}) {
    auto reply = fx.call("POST", "/api/reminders/next", bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "{\"error\":\"JSON 格式错误\"}\n");
  }
}

TEST_F(ReminderRoutesTest, StatusesOfTheAccountsReminders) {
  ASSERT_EQ(
      fx.call("PUT", "/api/a/one/settings",
              R"({"reminders":[{"id":"a","qq":5,"date":"03-09","time":"09:00","message":"x"}]})")
          .status,
      200);
  // Written straight into the table without the scheduler. Only "a" is among the saved reminders
  // of account one, so "gone" must not show up; account two has saved none, so its entry for "a"
  // stays hidden as well.
  fx.app().reminderStatuses.setRemStatus("one", "a", fx.clock.now(), "已发送");
  fx.app().reminderStatuses.setRemStatus("one", "gone", fx.clock.now(), "已发送");
  fx.app().reminderStatuses.setRemStatus("two", "a", fx.clock.now(), "失败：未连接");
  EXPECT_EQ(fx.call("GET", "/api/a/one/reminders/status").body, "{\"a\":\"03-09 09:00 已发送\"}\n");
  EXPECT_EQ(fx.call("GET", "/api/a/two/reminders/status").body, "{}\n");
  EXPECT_EQ(fx.call("GET", "/api/a/nobody/reminders/status").status, 404);
}

TEST_F(ReminderRoutesTest, PreviewComposesAndRemembersNothing) {
  // The first row accepts the QQ number as a string and fills in {years} as 2026 - 1990 = 36. In
  // the error texts the reminder is called by its name, or by its number when it has none.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"小明","qq":"5","date":"1990-05-20","time":"09:00","message":"{name} {years} 岁快乐"})",
       200, R"({"text":"小明 36 岁快乐"})"},
      {R"({"qq":0,"date":"05-20","time":"09:00","message":"x"})", 400,
       R"({"error":"定时私信（0）没有填写 QQ 号"})"},
      {R"({"name":"老王","qq":5,"date":"5-20","time":"09:00","message":"x"})", 400,
       R"({"error":"定时私信（老王）日期格式应为 MM-DD 或 YYYY-MM-DD：\"5-20\""})"},
      {R"({"qq":5,"date":"08-31","lunar":true,"time":"09:00","message":"x"})", 400,
       R"({"error":"定时私信（5）农历日期最大是三十"})"},
      {R"({"qq":5,"date":"08-30","time":"9:00","message":"x"})", 400,
       R"({"error":"定时私信（5）时间格式应为 HH:MM：\"9:00\""})"},
      {R"({"qq":5,"date":"08-30","time":"09:00"})", 400,
       R"({"error":"定时私信（5）没有填写私信内容"})"},
      {R"({"qq":5,"date":"08-30","time":"09:00","useAI":true})", 400,
       R"({"error":"请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型"})"},
      {R"([1])", 400, R"({"error":"JSON 格式错误"})"},
  };
  for (const auto& c : cases) {
    auto reply = fx.call("POST", "/api/a/one/reminders/preview", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer + "\n") << c.body;
  }

  // Set up after the table, because the row with useAI expects that no AI service is configured
  // yet.
  ChatService service;
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(useChatService(fx.app().global, service));
  service.answerText("祝你生日快乐");
  auto reply =
      fx.call("POST", "/api/a/one/reminders/preview",
              R"({"id":"p","qq":5,"kind":"birthday","date":"05-20","time":"09:00","useAI":true})");
  EXPECT_EQ(reply.body, "{\"text\":\"祝你生日快乐\"}\n");
  // A preview must leave neither an entry in the AI's recent texts under "r:p" nor a status for
  // the reminder, even though the AI did write a text.
  EXPECT_TRUE(fx.app().ai.aiRecent("r:p").empty());
  EXPECT_TRUE(fx.app().reminderStatuses.remStatuses("one", {Reminder{.id = "p"}}).empty());
}

// Group 11 has one message, group 12 one message and one join. No gid and an unreadable gid both
// report all groups, 2 messages and 1 join, while a number without activity reports zeros.
TEST_F(ReminderRoutesTest, ActivityForAllGroupsOrOne) {
  fx.account("one").act.addMsg(11, 5, "小明");
  fx.account("one").act.addMsg(12, 6, "小红");
  fx.account("one").act.addJoin(12);
  for (auto [query, msgs, joins] : std::vector<std::tuple<std::string, int, int>>{
           {"", 2, 1}, {"?gid=11", 1, 0}, {"?gid=12", 1, 1}, {"?gid=x", 2, 1}, {"?gid=99", 0, 0}}) {
    SCOPED_TRACE(query);
    auto reply = fx.call("GET", "/api/a/one/activity" + query);
    ASSERT_EQ(reply.status, 200);
    Json report = jsonOf(reply);
    ASSERT_EQ(report["days"].size(), 14u);
    // The newest day comes first, so today's counts are at index 0.
    EXPECT_EQ(report["days"][0]["date"], "2026-03-09");
    EXPECT_EQ(report["days"][0]["msgs"], msgs);
    EXPECT_EQ(report["days"][0]["joins"], joins);
    // Speakers equal messages here only because each message came from a different sender.
    EXPECT_EQ(report["speakers7"], msgs);
  }
}

}  // namespace
}  // namespace bw::test
