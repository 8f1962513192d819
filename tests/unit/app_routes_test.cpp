// The account, settings, blacklist and backup routes over real HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "support/app_fixture.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

// A body that does not parse becomes a null Json, so a bad answer shows up as a failed comparison
// in the calling test instead of a read through an empty result.
Json jsonOf(const test::HttpReply& reply) {
  auto parsed = parseJson(reply.body);
  return parsed ? *parsed : Json();
}

// The app starts in the constructor, so a test begins with a served panel and its own data
// directory. Nothing stored by one test reaches the next.
class AppRoutesTest : public ::testing::Test {
 protected:
  AppRoutesTest() { fx.start(); }
  AppFixture fx;
};

// The rows run in order against one app, so what an earlier row stores is still there for the
// later ones. Besides refusals, the table covers input that is accepted and corrected: delayMin 0
// comes back as 1, and a notifyQQ sent as text comes back as a number.
TEST_F(AppRoutesTest, AnswersAndErrorsAsATable) {
  struct Case {
    std::string method, path, body;
    int status;
    // Compared with starts_with, so an empty prefix matches whatever body comes and leaves just
    // the status to check, as in the row for the unknown account.
    std::string bodyPrefix;
  } cases[] = {
      {"GET", "/api/config/accounts", "", 200,
       R"({"accounts":[{"id":"one","name":"店铺"},{"id":"two","name":""}],"max":10})"},
      {"PUT", "/api/config/accounts", R"({"id":"x"})", 400, R"({"error":"JSON 格式错误"})"},
      {"PUT", "/api/config/accounts", R"([{"id":" a1"}])", 400,
       R"({"error":"账号 id 只能用字母、数字、下划线、短横线： a1"})"},
      {"PUT", "/api/lang", R"({"lang":"fr"})", 200, R"({"lang":"en"})"},  // the system default
      {"GET", "/api/a/nobody/settings", "", 404, ""},
      {"PUT", "/api/a/one/settings", "[1,2]", 400, R"({"error":"JSON 格式错误"})"},
      {"PUT", "/api/a/one/settings", R"({"rules":"x"})", 400, R"({"error":"字段 rules 格式错误"})"},
      {"PUT", "/api/a/one/settings", R"({"schedules":[{"time":"24:00","message":"x"}]})", 400,
       R"({"error":"定时任务时间格式应为 HH:MM：\"24:00\""})"},
      {"PUT", "/api/global", R"({"enabled":true,"notifyQQ":"8613800000000","delayMin":0})", 200,
       R"({"enabled":true,"notifyQQ":8613800000000,"delayMin":1})"},
      {"DELETE", "/api/blacklist/abc", "", 200, "[]"},
      {"POST", "/api/blacklist/0/sweep", "{}", 400, R"({"error":"QQ 号无效"})"},
      {"POST", "/api/blacklist/x/sweep", "{}", 400, R"({"error":"QQ 号无效"})"},
      {"POST", "/api/blacklist/42/sweep", "{}", 200, R"({"results":[]})"},
      {"POST", "/api/a/one/copy", R"({"targets":["two"],"parts":[]})", 400,
       R"({"error":"请选择要复制的内容和目标账号"})"},
      {"POST", "/api/a/one/copy", R"({"targets":["two"],"parts":["welcome"]})", 200,
       R"({"done":["two"]})"},
      {"POST", "/api/restore", R"({"version":3})", 400, R"({"error":"不是有效的备份文件"})"},
  };
  for (const auto& c : cases) {
    auto reply = fx.call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.bodyPrefix))
        << c.method << " " << c.path << ": " << reply.body;
  }
  // The unknown language "fr" was answered with the system default; that fallback must not be
  // written down as if it had been chosen.
  EXPECT_FALSE(std::filesystem::exists(fx.dataDir / "lang.txt"));
  EXPECT_EQ(fx.restarts, 0);
}

TEST_F(AppRoutesTest, AccountsListTheirStatusInOrder) {
  auto reply = fx.call("GET", "/api/accounts");
  ASSERT_EQ(reply.status, 200);
  Json list = jsonOf(reply);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "one");
  EXPECT_EQ(list[1]["name"], "two");  // shown under its id
  EXPECT_TRUE(list[0]["broadcastTask"].is_null());
}

// The first entry is complete and has its name trimmed. The second has a blank id and a blank
// name, so it gets a generated id and a name from its position, 账号2. The third lacks just the id.
TEST_F(AppRoutesTest, SavingTheAccountListRestartsWithTheKey) {
  auto reply =
      fx.call("PUT", "/api/config/accounts",
              R"([{"id":"shop","name":" 店 "},{"id":"","name":"  "},{"id":"","name":"x"}])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true,\"restart\":true,\"key\":\"start-key-for-tests-00000\"}\n");
  auto saved = parseJson(test::readText(fx.root / "config.json"));
  ASSERT_TRUE(saved);
  const Json& accounts = (*saved)["accounts"];
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0]["name"], "店");
  EXPECT_EQ(accounts[1]["name"], "账号2");
  // A generated id is "a" plus six more characters. The two must differ, because the id is what
  // tells accounts apart in the routes.
  std::string id1 = accounts[1]["id"], id2 = accounts[2]["id"];
  EXPECT_TRUE(id1.starts_with("a") && id1.size() == 7) << id1;
  EXPECT_NE(id1, id2);
  EXPECT_EQ((*saved)["panel"]["apiToken"], AppFixture::kToken);  // the rest stays as loaded
  // The restart follows 400 ms later.
  ASSERT_TRUE(test::waitFor([&] { return fx.app().runtime.timers.pending("restart") == 1; }));
  // The timer has to be pending before the clock moves, or its 400 ms would count from a later
  // moment. After 399 ms it still waits, and one more millisecond makes it due.
  fx.clock.advance(399ms);
  EXPECT_EQ(fx.restarts, 0);
  fx.clock.advance(1ms);
  // Polled, so the test does not rely on the callback having finished by the time advance returns.
  EXPECT_TRUE(test::waitFor([&] { return fx.restarts == 1; }));
}

// Eleven is one over the limit of 10. The ids a0 to a10 are valid and distinct, which leaves the
// count as the reason for the refusal.
TEST_F(AppRoutesTest, ElevenAccountsAreRefusedAndNothingIsWritten) {
  std::string list = "[";
  for (int i = 0; i < 11; ++i) list += fmt::format("{}{{\"id\":\"a{}\"}}", i ? "," : "", i);
  auto reply = fx.call("PUT", "/api/config/accounts", list + "]");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(jsonOf(reply)["error"], "最多支持 10 个账号");
  EXPECT_FALSE(std::filesystem::exists(fx.root / "config.json"));
}

// The key is sent as "LANG" and still accepted, so its case does not matter. The choice shows in a
// later GET and in the file.
TEST_F(AppRoutesTest, LanguageIsStored) {
  EXPECT_EQ(fx.call("PUT", "/api/lang", R"({"LANG":"en"})").body, "{\"lang\":\"en\"}\n");
  EXPECT_EQ(fx.call("GET", "/api/lang").body, "{\"lang\":\"en\"}\n");
  EXPECT_EQ(test::readText(fx.dataDir / "lang.txt"), "en");
}

TEST_F(AppRoutesTest, AppInfoFollowsTheAutostartEntry) {
  test::TempDir config;
  // Points the autostart folder at a temporary directory before the first request, so the test
  // neither reads nor changes the entry of the user running it.
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  Json info = jsonOf(fx.call("GET", "/api/app"));
  EXPECT_EQ(info["autostart"], false);
  EXPECT_EQ(info["version"], "1.0");
  EXPECT_EQ(info["dataDir"], fx.dataDir.string());
  EXPECT_EQ(jsonOf(fx.call("PUT", "/api/app", R"({"autostart":true})"))["autostart"], true);
  EXPECT_TRUE(std::filesystem::exists(config / "autostart" / "brasswick.desktop"));
  EXPECT_EQ(jsonOf(fx.call("PUT", "/api/app", R"({"autostart":false})"))["autostart"], false);
  // The environment belongs to the whole process; left set, the variable would lead later tests to
  // this test's directory.
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(AppRoutesTest, SettingsPatchReplacesSectionsAndAnswersTheResult) {
  auto reply = fx.call("PUT", "/api/a/one/settings", R"({"broadcast":{"intervalSec":5}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json s = jsonOf(reply);
  // An interval of 5 is raised to 10, so the answer shows the settings as stored, not as sent.
  EXPECT_EQ(s["broadcast"]["intervalSec"], 10);
  EXPECT_EQ(s["broadcast"]["dailyCap"], 0);
  EXPECT_EQ(jsonOf(fx.call("GET", "/api/a/one/settings"))["broadcast"], s["broadcast"]);
  // Texts with markup come back escaped for the page.
  reply = fx.call("PUT", "/api/a/one/settings", R"({"welcome":{"message":"<b>&"}})");
  // Searched in the raw body, because parsing would turn the escapes back into the plain
  // characters.
  EXPECT_NE(reply.body.find(R"(\u003cb\u003e\u0026)"), std::string::npos) << reply.body;
}

TEST_F(AppRoutesTest, BlacklistAddsOnceAndRemoves) {
  // Moves the clock off its start so that addedAt below, 1,773,000,000 plus 5, proves the time
  // comes from the app's clock.
  fx.clock.advance(5s);
  // Of the five values two remain: the second 5 is a duplicate, 0 and -3 are not positive, and the
  // text "6" is read as a number.
  auto reply = fx.call("POST", "/api/blacklist", R"({"qq":[5,5,0,-3,"6"],"reason":"  广告  "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json list = jsonOf(reply);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["qq"], 5);
  EXPECT_EQ(list[0]["reason"], "广告");
  EXPECT_EQ(list[0]["addedAt"], 1'773'000'005);
  // Adding 5 again without a reason returns an identical list, so the existing entry keeps its
  // reason and time.
  EXPECT_EQ(jsonOf(fx.call("POST", "/api/blacklist", R"({"qq":[5]})")), list);
  EXPECT_EQ(jsonOf(fx.call("DELETE", "/api/blacklist/5")).size(), 1u);
  EXPECT_EQ(jsonOf(fx.call("GET", "/api/blacklist")).size(), 1u);
}

TEST_F(AppRoutesTest, BackupDownloadsAndRestoresOverHttp) {
  // The file name carries the local date, so the zone is fixed to give the same name on every
  // machine.
  test::TzGuard tz{"UTC0"};
  ASSERT_EQ(fx.call("PUT", "/api/a/one/settings", R"({"managedGroups":[3]})").status, 200);
  auto backup = fx.call("GET", "/api/backup");
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(backup.header("Content-Disposition"),
            "attachment; filename=bwdesk-backup-20260308.json");
  // Changes the setting after the backup was taken; without this the final check for 3 would pass
  // even if the restore did nothing.
  ASSERT_EQ(fx.call("PUT", "/api/a/one/settings", R"({"managedGroups":[4]})").status, 200);
  auto restored = fx.call("POST", "/api/restore", backup.body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, "{\"restored\":[\"one\",\"two\"],\"skipped\":[]}\n");
  EXPECT_EQ(fx.account("one").getSettings()->managedGroups, (NumberList{3}));
}

TEST_F(AppRoutesTest, RestoreRefusesFilesOver20MiB) {
  // The body is well-formed JSON of just over 21 MiB, and the error names the size, not the
  // format.
  std::string big = R"({"version":1,"pad":")" + std::string(21 * 1024 * 1024, 'x') + "\"}";
  auto reply = fx.call("POST", "/api/restore", big);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(jsonOf(reply)["error"], "文件过大");
}

}  // namespace
}  // namespace bw
