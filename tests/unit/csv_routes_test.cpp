// The CSV exports (leads, activity, blacklist) and the blacklist import over
// real HTTP: file headers, rows as a CSV reader gets them back, the group
// filter, and an import of a mixed list answered line by line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/leads.hpp"
#include "core/csv.hpp"
#include "core/json.hpp"
#include "settings/time_text.hpp"
#include "support/app_fixture.hpp"

namespace bw::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads the body with the program's own reader, so cells are compared after unquoting. The
// apostrophe put before a risky cell is part of its text and stays.
Rows rowsOf(const HttpReply& reply) {
  Rows rows;
  for (const auto& record : readCsv(reply.body)) rows.push_back(record.cells);
  return rows;
}

class CsvRoutesTest : public ::testing::Test {
 protected:
  CsvRoutesTest() {
    // jumpWall takes a distance, not a time: the target less the present reading lands on the
    // wanted minute wherever the fixture's clock started.
    fx.start();
    // 2026-03-09 09:00 local time.
    fx.clock.jumpWall(toSysTime(LocalMinute{2026, 3, 9, 9, 0}) - fx.clock.now());
  }

  // A download as the page gets it: the file's type and name, the BOM.
  HttpReply download(const std::string& path, const std::string& fileName) {
    // These expectations do not stop the test, so the path goes into each message to tell which
    // download failed.
    auto reply = fx.call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/csv; charset=utf-8") << path;
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"" + fileName + "\"")
        << path;
    EXPECT_TRUE(reply.body.starts_with("\xEF\xBB\xBF")) << path;
    return reply;
  }

  // Declared before the fixture, so the zone is in place when the program is built and outlives
  // it. In this notation "CST-8" is eight hours ahead of UTC.
  TzGuard tz{"CST-8"};
  AppFixture fx;
};

TEST_F(CsvRoutesTest, LeadsAreExportedNewestFirstWithLocalTimes) {
  LeadStore& store = fx.app().leads->leadsOf("one");
  // Leads carry milliseconds since the epoch. One second more on the second lead shows as 20:05:01
  // and puts it first, although it was added last.
  const std::int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                              toSysTime(LocalMinute{2026, 3, 8, 20, 5}).time_since_epoch())
                              .count();
  store.add(LeadRecord{at, 7, "家长群", 8613700000001, "小明", "报价", "=1+1"});
  // Quotes, a line break and a full-width comma in one cell: all must come back from the export
  // unchanged.
  store.add(LeadRecord{at + 1000, 7, "家长群", 8613700000002, "小红", "多少钱",
                       "多少钱，\"团购\"\n价格?"});
  // The date in the file name is the day of the download, 9 March, not the day of the leads, 8
  // March.
  auto reply = download("/api/a/one/leads.csv", "leads-one-20260309.csv");
  EXPECT_EQ(
      rowsOf(reply),
      (Rows{{"时间", "群号", "群名", "号码", "成员", "关键词", "内容"},
            {"2026-03-08 20:05:01", "7", "家长群", "8613700000002", "小红", "多少钱",
             "多少钱，\"团购\"\n价格?"},
            {"2026-03-08 20:05:00", "7", "家长群", "8613700000001", "小明", "报价", "'=1+1"}}));
  EXPECT_EQ(fx.call("GET", "/api/a/nobody/leads.csv").status, 404);
}

// Two groups have one message each and group 12 also a join, so a day row reads 2,1,0 for all
// groups and 1,1,0 for group 12. A gid that is no number counts as no filter, and the file name
// then leaves it out too.
TEST_F(CsvRoutesTest, ActivityHasTheReportsDayRowsAndGroupFilter) {
  fx.account("one").act.addMsg(11, 5, "小明");
  fx.account("one").act.addMsg(12, 6, "小红");
  fx.account("one").act.addJoin(12);
  struct Case {
    std::string query, fileName, today;
  } cases[] = {
      {"", "activity-one-20260309.csv", "2026-03-09,2,1,0"},
      {"?gid=12", "activity-one-12-20260309.csv", "2026-03-09,1,1,0"},
      {"?gid=x", "activity-one-20260309.csv", "2026-03-09,2,1,0"},
  };
  for (const auto& c : cases) {
    auto rows = rowsOf(download("/api/a/one/activity.csv" + c.query, c.fileName));
    // Stops here on a short answer, since rows[14] is read below. Today is the first row and the
    // 14th day back, counting today, is 24 February.
    ASSERT_EQ(rows.size(), 15u) << c.query;  // header and 14 days
    EXPECT_EQ(rows[0], (std::vector<std::string>{"日期", "发言", "入群", "退群"}));
    EXPECT_EQ(fmt::format("{}", fmt::join(rows[1], ",")), c.today) << c.query;
    EXPECT_EQ(rows[14][0], "2026-02-24") << c.query;
  }
}

TEST_F(CsvRoutesTest, BlacklistExportsAndImportsLineByLine) {
  // The reason starts with a minus sign so that the export has to guard it.
  ASSERT_EQ(fx.call("POST", "/api/blacklist", R"({"qq":[8613800000001],"reason":"-广告"})").status,
            200);
  auto before = download("/api/blacklist.csv", "blacklist-20260309.csv");
  EXPECT_EQ(rowsOf(before), (Rows{{"号码", "原因", "加入时间"},
                                  {"8613800000001", "'-广告", "2026-03-09 09:00:00"}}));

  // The export goes back in unchanged; then a mixed paste.
  auto again = fx.call("POST", "/api/blacklist/import", dumpJson(Json{{"text", before.body}}));
  ASSERT_EQ(again.status, 200) << again.body;
  auto answer = parseJson(again.body).value();
  // The only number is already listed, and the header row must be neither added nor refused.
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["already"], 1);
  EXPECT_EQ(answer["refused"], Json::array());

  const std::string paste = "+86 138 0000 0002\t刷屏\n8613800000001\tx\nhello\n+86-138-0000-0003\n";
  auto reply =
      fx.call("POST", "/api/blacklist/import", dumpJson(Json{{"text", paste}, {"reason", "导入"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = parseJson(reply.body).value();
  EXPECT_EQ(answer["added"], 2);
  EXPECT_EQ(answer["already"], 1);
  EXPECT_EQ(answer["refused"],
            Json::parse(R"([{"line":3,"input":"hello","reason":"不是有效的号码"}])"));
  ASSERT_EQ(answer["blacklist"].size(), 3u);
  // Stored as plain digits, without the plus sign and the spaces of the paste.
  EXPECT_EQ(answer["blacklist"][1]["qq"], 8613800000002);
  EXPECT_EQ(answer["blacklist"][1]["reason"], "刷屏");
  // A line without a reason of its own takes the one sent with the request.
  EXPECT_EQ(answer["blacklist"][2]["reason"], "导入");
  EXPECT_EQ(parseJson(fx.call("GET", "/api/blacklist").body).value(), answer["blacklist"]);

  // Well-formed JSON that is not an object gets the same answer as broken JSON.
  EXPECT_EQ(fx.call("POST", "/api/blacklist/import", "[1]").body,
            "{\"error\":\"JSON 格式错误\"}\n");
}

TEST_F(CsvRoutesTest, EveryRouteNeedsASignIn) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/a/one/leads.csv"},
      {"GET", "/api/a/one/activity.csv"},
      {"GET", "/api/blacklist.csv"},
      {"POST", "/api/blacklist/import"},
  };
  for (const auto& [method, path] : routes) {
    // Goes past fx.call and sends only a content type, so no sign-in travels with the request.
    auto reply = httpRequest(fx.port(), method, path, {{"Content-Type", "application/json"}},
                             method == "POST" ? R"({"text":"5"})" : "");
    EXPECT_EQ(reply.status, 401) << path;
  }
  // The import was refused before it acted: the 5 in its text did not reach the list.
  EXPECT_TRUE(fx.app().global.getGlobal()->blacklist.empty());
}

}  // namespace
}  // namespace bw::test
