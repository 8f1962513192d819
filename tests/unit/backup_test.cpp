/*
 * Checks that account and global settings survive a trip through a backup file, and that settings
 * can be copied from one account to others. makeBackup turns the fixture's accounts and global
 * settings into JSON, restoreBackup reads such text back, and copySettings carries chosen sections
 * between live accounts. The tests build a state through patch and setGlobal, make one of these
 * calls, then read the outcome from getSettings and getGlobal. Expected message texts are written
 * out here, so rewording one in the program means changing it here too.
 */
#include "account/backup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "settings/patch.hpp"
#include "support/app_fixture.hpp"

namespace bw {
namespace {

using test::AppFixture;

// GoogleTest builds a new BackupTest, and with it a new fx, for each TEST_F, so a test has to set
// up the state it needs itself.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : fx({{"one", "店铺"}, {"two", "客服"}, {"three", ""}}) { fx.start(); }

  App& app() { return fx.app(); }
  Account& one() { return fx.account("one"); }
  Account& two() { return fx.account("two"); }

  // The body is applied to the account's current settings inside updateSettings, with the fixture
  // clock as the time. ASSERT_TRUE returns from this helper only: after a refused body the calling
  // test is marked as failed but still runs on. It also needs the helper to return void.
  void patch(Account& acc, std::string_view body) {
    auto saved = acc.updateSettings(
        [&](const Settings& s) { return applySettingsPatch(s, body, fx.clock.now()); });
    ASSERT_TRUE(saved) << saved.error().text;
  }
  // updateGlobal expects a callback that can refuse by returning an error; this wraps a plain
  // change and reports success for it.
  void setGlobal(const std::function<void(Global&)>& change) {
    ASSERT_TRUE(app().global.updateGlobal([&](Global& g) -> Result<void> {
      change(g);
      return {};
    }));
  }

  AppFixture fx;
};

TEST_F(BackupTest, HoldsEveryAccountAndNoSecrets) {
  patch(one(), R"({"managedGroups":[7],"welcome":{"enabled":true,"message":"hi"}})");
  setGlobal([](Global& g) {
    g.ai.apiKey = "sk-secret";
    g.ai.baseURL = "https://ai.example";
    g.blacklist.push_back({99, "spam", 1});
  });
  // POSIX zone strings count hours west of UTC, so CST-8 means UTC+8. The expected exportedAt of
  // 04:00+08:00 on 9 March is therefore 20:00 UTC on 8 March.
  test::TzGuard tz{"CST-8"};
  Json backup = makeBackup(app().accounts, app().global, fx.clock);
  EXPECT_EQ(backup["version"], 1);
  EXPECT_EQ(backup["exportedAt"], "2026-03-09T04:00:00+08:00");
  EXPECT_EQ(backup["accounts"].size(), 3u);
  EXPECT_EQ(backup["accounts"]["one"]["managedGroups"], Json::array({7}));
  EXPECT_EQ(backup["global"]["ai"]["apiKey"], "");
  EXPECT_EQ(backup["global"]["blacklist"][0]["qq"], 99);
  // Searches the whole text, so the key may not turn up under some other member either.
  EXPECT_EQ(dumpJson(backup).find("sk-secret"), std::string::npos);
}

TEST_F(BackupTest, RestoresWhatItSavedAndKeepsTheKey) {
  patch(
      one(),
      R"({"managedGroups":[7],"lives":[{"title":"直播","start":"2026-04-01 20:00","remind":[10]}],)"
      R"("sendBudget":{"groupPerHour":120}})");
  setGlobal([](Global& g) {
    g.ai.baseURL = "https://ai.example";
    g.ai.apiKey = "sk-keep";
    g.ai.model = "m";
    g.alert.enabled = true;
  });
  std::string saved = dumpJson(makeBackup(app().accounts, app().global, fx.clock));

  // Moves the account away from the saved state in three ways: a changed list, a removed one, and
  // a budget field that the backup was made without.
  patch(one(), R"({"managedGroups":[8],"lives":null,"sendBudget":{"privatePerDay":20}})");
  setGlobal([](Global& g) { g.alert.enabled = false; });
  auto restored = restoreBackup(saved, app().accounts, app().global, fx.clock);
  ASSERT_TRUE(restored) << restored.error().text;
  // The ids come back in alphabetical order, not in the order one, two, three in which the fixture
  // lists them.
  EXPECT_EQ(restored->restored, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_TRUE(restored->skipped.empty());
  EXPECT_EQ(one().getSettings()->managedGroups, (NumberList{7}));
  EXPECT_EQ(one().getSettings()->lives.size(), 1u);
  EXPECT_EQ(one().getSettings()->sendBudget.groupPerHour, 120);
  // The patch after the backup set this to 20. Getting 0 shows that the restore replaces
  // sendBudget as a whole and does not merge it into the current one.
  EXPECT_EQ(one().getSettings()->sendBudget.privatePerDay, 0);
  EXPECT_TRUE(app().global.getGlobal()->alert.enabled);
  // The backup text carries no key, so this one can only come from the running program. The
  // service address is the same in the file and in the program here.
  EXPECT_EQ(app().global.getGlobal()->ai.apiKey, "sk-keep");
}

// An account entry in the file is the full new state of that account, not a patch: lives and
// autoReplyCooldown are set first and then absent from the file, so both must fall back to their
// defaults.
TEST_F(BackupTest, EntriesReplaceSectionsAndMissingOnesGetDefaults) {
  patch(
      one(),
      R"({"lives":[{"title":"直播","start":"2026-04-01 20:00","remind":[10]}],"autoReplyCooldown":60})");
  // The id elsewhere belongs to no account here, which makes it a skipped entry and not an error.
  // A null global is accepted as well.
  auto restored = restoreBackup(
      R"({"version":1,"accounts":{"one":{"managedGroups":[5]},"elsewhere":{}},"global":null})",
      app().accounts, app().global, fx.clock);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(restored->restored, std::vector<std::string>{"one"});
  EXPECT_EQ(restored->skipped, std::vector<std::string>{"elsewhere"});
  auto s = one().getSettings();
  EXPECT_TRUE(s->lives.empty());
  EXPECT_EQ(s->autoReplyCooldown, 5);  // back to the default
  EXPECT_EQ(s->managedGroups, (NumberList{5}));
}

TEST_F(BackupTest, RefusesBadFilesAndChangesNothing) {
  patch(one(), R"({"managedGroups":[1]})");
  // The fourth file has a valid entry for one and a bad time for two. If entries were written as
  // they are read, one would already manage group 2 when two is refused, so every entry has to be
  // checked before the first write.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"not json", "不是有效的备份文件"},
      {R"({"version":2,"accounts":{}})", "不是有效的备份文件"},
      {R"({"accounts":{"one":{}}})", "不是有效的备份文件"},
      {R"({"version":1,"accounts":{"one":{"managedGroups":[2]},)"
       R"("two":{"schedules":[{"time":"25:00","message":"x"}]}}})",
       "账号 two 的设置有误：定时任务时间格式应为 HH:MM：\"25:00\""},
      {R"({"version":1,"accounts":{"one":{"rules":"x"}}})",
       "账号 one 的设置有误：字段 rules 格式错误"},
  };
  for (const auto& c : cases) {
    auto restored = restoreBackup(c.file, app().accounts, app().global, fx.clock);
    ASSERT_FALSE(restored) << c.file;
    EXPECT_EQ(restored.error().text, c.error);
    // Still the value patched in at the top, after each refused file.
    EXPECT_EQ(one().getSettings()->managedGroups, (NumberList{1}));
  }
}

// `count` copies of `item` as a JSON list.
std::string listOf(std::size_t count, std::string_view item) {
  // The item is pasted in as it is, so it must be valid JSON text: listOf(3, "1") gives [1,1,1],
  // and a count of zero gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// Doubled braces are fmt's escape for a literal brace; only the single pair takes the settings,
// which must be the text of a JSON object.
std::string withAccount(std::string_view settings) {
  return fmt::format(R"({{"version":1,"accounts":{{"one":{}}}}})", settings);
}

constexpr std::string_view kRule = R"({"keyword":"价格","reply":"请私聊"})";

TEST_F(BackupTest, RefusesMoreThanTheProgramKeepsWhileReading) {
  patch(one(), R"({"managedGroups":[1]})");
  std::string elevenAccounts;
  // Gives "a0":{} up to "a10":{}, with a comma before each entry except the first.
  for (int i = 0; i < 11; ++i) elevenAccounts += fmt::format(R"({}"a{}":{{}})", i ? "," : "", i);
  // The brackets balance, so the text is valid JSON and only its depth can be the reason for
  // refusal. With the settings object around them, the ten lists make eleven levels.
  const std::string deep = std::string(10, '[') + std::string(10, ']');
  // The counted rows go one past a limit, such as 501 where 500 rules are allowed. The RULES row
  // shows that writing the key in capitals does not get around that limit.
  struct Case {
    // Failure messages print this and not the file, which is about 2 MB in the last row.
    const char* name;
    std::string file;
  } cases[] = {
      {"501 rules", withAccount(R"({"rules":)" + listOf(501, "{}") + "}")},
      {"501 rules under another spelling", withAccount(R"({"RULES":)" + listOf(501, kRule) + "}")},
      {"51 schedules", withAccount(R"({"schedules":)" + listOf(51, "{}") + "}")},
      {"301 reminders", withAccount(R"({"reminders":)" + listOf(301, "{}") + "}")},
      {"51 live events", withAccount(R"({"lives":)" + listOf(51, "{}") + "}")},
      {"11 accounts", fmt::format(R"({{"version":1,"accounts":{{{}}}}})", elevenAccounts)},
      {"10 001 blacklist entries",
       R"({"version":1,"accounts":{},"global":{"blacklist":)" + listOf(10'001, "{}") + "}}"},
      {"a list of 10 001 numbers", withAccount(R"({"whitelist":)" + listOf(10'001, "1") + "}")},
      {"an unknown key of 10 001 items", withAccount(R"({"later":)" + listOf(10'001, "{}") + "}")},
      {"nesting 11 deep", withAccount(R"({"later":)" + deep + "}")},
      {"a million values",
       withAccount(R"({"rules":)" +
                   listOf(101, fmt::format(R"({{"groups":{}}})", listOf(10'000, "1"))) + "}")},
  };
  for (const auto& c : cases) {
    auto restored = restoreBackup(c.file, app().accounts, app().global, fx.clock);
    ASSERT_FALSE(restored) << c.name;
    // The text is the one for an unreadable file and names no account, unlike the refusals of a
    // wrong setting in the test above.
    EXPECT_EQ(restored.error().text, "不是有效的备份文件") << c.name;
    EXPECT_EQ(one().getSettings()->managedGroups, (NumberList{1})) << c.name;
  }

  // As much as the program keeps is restored.
  std::string full =
      fmt::format(R"({{"version":1,"accounts":{{"one":{{"rules":{}}},"two":{{}},"three":{{}},)"
                  R"("a3":{{}},"a4":{{}},"a5":{{}},"a6":{{}},"a7":{{}},"a8":{{}},"a9":{{}}}},)"
                  R"("global":{{"blacklist":{}}}}})",
                  listOf(500, kRule), listOf(10'000, R"({"qq":99,"reason":"spam"})"));
  // Ten accounts, 500 rules and 10,000 blacklist entries are each one fewer than a refused row
  // above, so the two halves of this test pin the limits from both sides.
  auto restored = restoreBackup(full, app().accounts, app().global, fx.clock);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(one().getSettings()->rules.size(), 500u);
  // a3 to a9 are not accounts of the fixture; together with one, two and three they make up the
  // ten.
  EXPECT_EQ(restored->skipped.size(), 7u);
}

TEST_F(BackupTest, AGlobalWithoutServiceKeepsTheCurrentAI) {
  setGlobal([](Global& g) {
    g.ai.baseURL = "https://ai.example";
    g.ai.apiKey = "k";
    g.ai.model = "m";
  });
  // The ai object in the file has a persona but no service address. The current address and model
  // must then stay, while the blacklist from the same file is still taken over.
  auto restored = restoreBackup(
      R"({"version":1,"accounts":{},"global":{"blacklist":[{"qq":3}],"ai":{"persona":"x"}}})",
      app().accounts, app().global, fx.clock);
  ASSERT_TRUE(restored) << restored.error().text;
  auto g = app().global.getGlobal();
  EXPECT_EQ(g->ai.baseURL, "https://ai.example");
  EXPECT_EQ(g->ai.model, "m");
  ASSERT_EQ(g->blacklist.size(), 1u);
  EXPECT_EQ(g->blacklist[0].qq, 3);
}

TEST_F(BackupTest, ReportsWhatWasRestoredWhenAWriteFails) {
  std::filesystem::create_directory(fx.dataDir / "settings-two.json");  // cannot be replaced
  auto restored = restoreBackup(R"({"version":1,"accounts":{"one":{},"two":{}}})", app().accounts,
                                app().global, fx.clock);
  ASSERT_FALSE(restored);
  // Accounts are written one after another, and the error names those already done, so a failed
  // write can leave a partial restore. Only the start is compared because the cause follows the
  // colon.
  EXPECT_TRUE(restored.error().text.starts_with("恢复到 two 时失败（已恢复：[one]）："))
      << restored.error().text;
}

TEST_F(BackupTest, CopyLeavesOutGroupBoundItemsTheTargetDoesNotManage) {
  patch(
      one(),
      R"({"managedGroups":[1,2],"autoReplyCooldown":30,"rules":[)"
      R"({"keyword":"价格","reply":"a"},{"keyword":"地址","reply":"b","groups":[1]},)"
      R"({"keyword":"时间","reply":"c","groups":[2,3]}],)"
      R"("schedules":[{"time":"08:00","message":"早","groups":[1]},{"time":"09:00","message":"好"}]})");
  patch(two(), R"({"managedGroups":[2],"welcome":{"message":"keep"}})");
  // The source itself and an unknown id among the targets are passed over without an error, so
  // only two is reported. Account two manages group 2 only: the rule for group 1 and the 08:00
  // schedule are left out, which makes the 2 in the message.
  auto done = copySettings(one(), app().accounts, {"two", "one", "nobody"}, {"rules", "schedules"});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, std::vector<std::string>{
                       "客服（2 条只对特定群生效、而该号没有托管这些群的规则/任务未复制）"});
  auto s = two().getSettings();
  ASSERT_EQ(s->rules.size(), 2u);
  EXPECT_EQ(s->rules[0].keyword, "价格");
  // Copied rules keep their ids, whereas copied schedules get new ones, as checked below.
  EXPECT_EQ(s->rules[0].id, one().getSettings()->rules[0].id);
  // The source rule names groups 2 and 3. It is copied because one of them is managed by the
  // target, and its list is cut down to that one.
  EXPECT_EQ(s->rules[1].groups, (NumberList{2}));
  // The cooldown is not named in the call; it travels with the rules section.
  EXPECT_EQ(s->autoReplyCooldown, 30);
  ASSERT_EQ(s->schedules.size(), 1u);
  EXPECT_EQ(s->schedules[0].time, "09:00");
  EXPECT_NE(s->schedules[0].id, one().getSettings()->schedules[1].id);
  EXPECT_EQ(s->welcome.message, "keep");
  EXPECT_EQ(s->managedGroups, (NumberList{2}));

  // A second copy gives the schedules new ids again and replaces the first copies.
  std::string firstId = s->schedules[0].id;
  ASSERT_TRUE(copySettings(one(), app().accounts, {"two"}, {"schedules"}));
  ASSERT_EQ(two().getSettings()->schedules.size(), 1u);
  EXPECT_NE(two().getSettings()->schedules[0].id, firstId);
}

TEST_F(BackupTest, CopyOfSectionsAsWholes) {
  patch(
      one(),
      R"({"whitelist":[5],"antiSpam":{"enabled":true,"maxMsgs":9},"broadcast":{"intervalSec":60,"dailyCap":5},)"
      R"("joinReview":{"enabled":true},"welcome":{"enabled":true,"message":"w"},)"
      R"("sendBudget":{"groupPerDay":900}})");
  auto done = copySettings(one(), app().accounts, {"three"},
                           {"protect", "broadcast", "welcome", "joinReview", "unknown"});
  // An unknown section name is ignored and does not fail the copy. The whitelist and antiSpam
  // values checked below arrive through protect.
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::vector<std::string>{"three"});
  auto s = fx.account("three").getSettings();
  EXPECT_EQ(s->whitelist, (NumberList{5}));
  EXPECT_EQ(s->antiSpam.maxMsgs, 9);
  EXPECT_EQ(s->broadcast.dailyCap, 5);
  EXPECT_EQ(s->sendBudget.groupPerDay, 900);  // the budgets travel with the broadcast section
  EXPECT_TRUE(s->welcome.enabled);
  EXPECT_TRUE(s->joinReview.enabled);
  // With no usable target the call still succeeds, and its list of reports is empty.
  EXPECT_TRUE(copySettings(one(), app().accounts, {"one", "ghost"}, {"rules"})->empty());
}

// Every key of the settings is either carried by a copy section or stays with
// its account; the source below differs from the target in every key, so a new
// key must be given a value here and its place in kSettingsSections.
TEST_F(BackupTest, CopyingEverySectionCarriesExactlyTheirKeys) {
  // No rule or schedule here is bound to a group, so the copy leaves nothing out and whole lists
  // can be compared.
  patch(one(),
        R"({"managedGroups":[1,2],"welcome":{"enabled":true,"message":"w"},"autoReplyCooldown":30,)"
        R"("rules":[{"keyword":"价格","reply":"a"}],"broadcast":{"intervalSec":60,"dailyCap":5},)"
        R"("whitelist":[5],"antiSpam":{"enabled":true,"maxMsgs":9},"adBlock":{"enabled":true},)"
        R"("newbie":{"enabled":true},"cardRule":{"enabled":true,"pattern":"^.+$"},)"
        R"("joinReview":{"enabled":true},)"
        R"("schedules":[{"time":"08:00","message":"早"}],)"
        R"("reminders":[{"qq":5,"name":"甲","date":"05-01","time":"09:00","message":"生日快乐"}],)"
        R"("lives":[{"title":"直播","start":"2026-04-01 20:00","remind":[10]}],)"
        R"("leads":{"enabled":true,"keywords":["买"]},"sendBudget":{"groupPerDay":900}})");
  patch(two(), R"({"managedGroups":[1]})");
  // Takes its list by value, so the JSON being compared keeps its ids. Schedules get new ids in a
  // copy and would never match otherwise.
  auto withoutIds = [](Json list) {
    for (Json& item : list) item.erase("id");
    return list;
  };
  const Json source = toJson(*one().getSettings());
  const Json before = toJson(*two().getSettings());
  std::vector<std::string> sections;
  for (const SettingsSection& section : kSettingsSections) {
    // A key with equal values on both sides would pass the checks below whether or not it was
    // copied. The null default lets a key missing from the JSON be compared too.
    EXPECT_NE(source.value(section.key, Json()), before.value(section.key, Json())) << section.key;
    // Several keys can share one section, so each name is added once. An empty copiedWith marks a
    // key that stays with its account.
    if (!section.copiedWith.empty() &&
        std::ranges::find(sections, section.copiedWith) == sections.end())
      sections.emplace_back(section.copiedWith);
  }
  ASSERT_TRUE(copySettings(one(), app().accounts, {"two"}, sections));
  const Json after = toJson(*two().getSettings());
  for (const SettingsSection& section : kSettingsSections) {
    const std::string key(section.key);
    if (section.copiedWith.empty()) {
      EXPECT_EQ(after.value(key, Json()), before.value(key, Json())) << key;
    } else if (key == "schedules") {
      EXPECT_EQ(withoutIds(after[key]), withoutIds(source[key]));
    } else {
      EXPECT_EQ(after.value(key, Json()), source.value(key, Json())) << key;
    }
  }
}

}  // namespace
}  // namespace bw
