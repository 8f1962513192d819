/*
 * Checks the settings from their defaults through normalising, rule matching and JSON encoding to
 * the file on disk. Most tests change a default Settings or load a small JSON text, then compare
 * fields or the whole encoding with kDefaultJson. Normalising is the step that compiles regex
 * rules and brings values into range, and it also runs on load, so loaded settings are ready for
 * matching. A missing file gives defaults silently, and a corrupt one gives defaults with a log
 * line.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "settings/normalize.hpp"
#include "settings/settings_file.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

const SysTime kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + std::chrono::hours(4);

// The comparison is exact, so a changed default, a renamed key or a new field order must be
// repeated here. There is no sendBudget key, because send limits are written only where they
// differ from the defaults.
constexpr std::string_view kDefaultJson =
    R"({"managedGroups":[],"welcome":{"enabled":false,"message":"欢迎 {at} 加入本群！请先看看群描述。"},)"
    R"("autoReplyCooldown":5,"rules":[],"broadcast":{"intervalSec":15,"dailyCap":30},"whitelist":[],)"
    R"("antiSpam":{"enabled":false,"maxMsgs":6,"windowSec":10,"repeatMax":3,"muteSeconds":0,)"
    R"("recall":true},"adBlock":{"enabled":false,"link":true,"card":true,"forward":false,)"
    R"("allowDomains":[],"recall":true,"muteSeconds":0,"warn":"{at} 请勿发送广告"},)"
    R"("newbie":{"enabled":false,"muteSeconds":0,"noLinkMinutes":60},"cardRule":{"enabled":false,)"
    R"("pattern":"^.+-.+$","remind":"{at} 请把群名片改成“城市-昵称”的格式","cooldownHours":24},)"
    R"("joinReview":{"enabled":false,"keywords":[],"minLevel":0,"noMatch":"ignore",)"
    R"("rejectReason":"验证信息不正确"},"schedules":[],"reminders":[],"lives":[],)"
    R"("leads":{"enabled":false,"keywords":[],"notifyQQ":0,"onlyManaged":false,"cooldownMin":10}})";

TEST(SettingsModel, DefaultsEncodeInFieldOrderWithEmptyLists) {
  EXPECT_EQ(encodeJson(defaultSettings()), kDefaultJson);
}

TEST(SettingsModel, DefaultsAreAlreadyNormal) {
  // Normalising must leave the defaults as they are, or settings nobody edited would change when
  // loaded.
  Settings s = defaultSettings();
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  EXPECT_EQ(encodeJson(s), kDefaultJson);
}

TEST(SettingsModel, IsManagedLooksAtManagedGroupsOnly) {
  Settings s = defaultSettings();
  s.managedGroups = {11, 22};
  s.whitelist = {33};
  EXPECT_TRUE(s.isManaged(22));
  EXPECT_FALSE(s.isManaged(33));
  EXPECT_FALSE(s.isManaged(0));
}

TEST(SettingsModel, RulesMatchByTheirKind) {
  struct Case {
    std::string_view match;
    std::string_view keyword;
    std::string_view text;
    bool want;
  } cases[] = {
      {"contains", "价格", "请问价格多少", true},
      {"contains", "Price", "what is the price", false},  // case matters
      {"exact", "你好", "你好", true},
      {"exact", "你好", "你好啊", false},
      {"exact", "Hi", "hi", false},
      {"regex", "^price\\s*\\d+$", "PRICE 12", true},  // case-insensitive
      {"regex", "preço", "QUAL O PREÇO?", true},       // in every script
      {"regex", "a.c", "xxabcxx", true},               // unanchored
      {"regex", "^a.c$", "xxabcxx", false},
      {"regex", "(", "(", false},        // did not compile: never matches
      {"whatever", "价", "价格", true},  // normalised to "contains"
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.rules.push_back(
        {.enabled = true, .match = std::string(c.match), .keyword = std::string(c.keyword)});
    // matches() relies on what normalising prepares: the compiled pattern of a regex rule and the
    // replacement of an unknown kind by "contains". The "(" rule must survive this step for its
    // case to be tested.
    ASSERT_TRUE(normalizeSettings(s, false, kNow));
    ASSERT_EQ(s.rules.size(), 1u);
    EXPECT_EQ(s.rules[0].matches(c.text), c.want) << c.match << " " << c.keyword << " " << c.text;
  }
}

TEST(SettingsModel, CompiledPatternsAreNeverEncoded) {
  Settings s = defaultSettings();
  s.rules.push_back({.id = "r1", .match = "regex", .keyword = "a+"});
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  // Proves that a compiled pattern exists, so its absence from the JSON below means that the
  // encoder leaves it out. The keyword is enough to compile it again on load.
  ASSERT_NE(s.rules[0].pattern, nullptr);
  EXPECT_EQ(encodeJson(s.rules[0]),
            R"({"id":"r1","enabled":false,"type":"reply","match":"regex","keyword":"a+",)"
            R"("reply":"","recall":false,"muteSeconds":0,"groups":[]})");
}

class SettingsFile : public ::testing::Test {
 protected:
  // Goes through a real file, so reading, parsing and normalising are tested together. Each call
  // overwrites the previous text.
  Settings load(std::string_view text) {
    test::writeText(path_, text);
    return loadSettingsFile(path_, log_, "acc", kNow);
  }

  test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay above path_, and
  // clock_ and logs_ above log_.
  std::filesystem::path path_ = settingsFilePath(dir_.path(), "a1");
  ManualClock clock_{kNow};
  test::LogCapture logs_;
  Log log_{clock_, logs_.sink()};
};

TEST_F(SettingsFile, IsNamedAfterTheAccount) { EXPECT_EQ(path_, dir_.path() / "settings-a1.json"); }

// Absence is the normal state of a new account, so it is neither logged nor answered by creating a
// file.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  Settings s = loadSettingsFile(path_, log_, "acc", kNow);
  EXPECT_EQ(encodeJson(s), kDefaultJson);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(SettingsFile, ReadsLenientNumbersAndKeepsDefaultsOfAbsentKeys) {
  // Numbers may come as strings ("8" gives 8) or with a fraction (12.7 gives 12), and keys match
  // in any letter case. An unknown key is skipped without a log line. The null leaves notifyQQ at
  // 0, which is also its default.
  Settings s = load(R"({"autoReplyCooldown":"8","broadcast":{"intervalSec":12.7},)"
                    R"("leads":{"notifyQQ":null,"enabled":true},"welcome":{"enabled":true},)"
                    R"("MANAGEDGROUPS":[5,6],"AntiSpam":{"MaxMsgs":"7"},"unknown":{"x":[1]}})");
  EXPECT_EQ(s.autoReplyCooldown, 8);
  EXPECT_EQ(s.broadcast.intervalSec, 12);
  EXPECT_EQ(s.broadcast.dailyCap, 30);  // absent inside a section: default kept
  EXPECT_EQ(s.leads.notifyQQ, 0);
  EXPECT_TRUE(s.leads.enabled);
  EXPECT_EQ(s.leads.cooldownMin, 10);
  EXPECT_TRUE(s.welcome.enabled);
  EXPECT_EQ(s.welcome.message, "欢迎 {at} 加入本群！请先看看群描述。");
  EXPECT_EQ(s.managedGroups, (NumberList{5, 6}));
  EXPECT_EQ(s.antiSpam.maxMsgs, 7);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(SettingsFile, IsNormalisedLenientlyOnLoad) {
  // Bad entries are repaired or dropped one by one instead of failing the load. The repeated 3 and
  // the -1 go, the rule with an empty keyword goes, and maxMsgs rises from 1 to 2. The rule with
  // the broken regex stays, without a pattern, and receives an 11-character id.
  Settings s = load(R"({"managedGroups":[3,3,-1],"rules":[{"keyword":"","reply":"x"},)"
                    R"({"keyword":"(","match":"regex"}],"antiSpam":{"maxMsgs":1}})");
  EXPECT_EQ(s.managedGroups, (NumberList{3}));
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].pattern, nullptr);
  EXPECT_EQ(s.rules[0].id.size(), 11u);
  EXPECT_EQ(s.antiSpam.maxMsgs, 2);
}

// Covers a value that is no number, a string where a list belongs, JSON that is cut off, and valid
// JSON whose top level is not an object. In the first case welcome.enabled is readable and comes
// before the bad value, yet it must not survive either.
TEST_F(SettingsFile, CorruptFileGivesDefaultsWithOneLogLine) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {R"({"welcome":{"enabled":true},"broadcast":{"dailyCap":"many"}})",
       R"(设置文件损坏，已使用默认设置：broadcast.dailyCap: invalid number "many")"},
      {R"({"managedGroups":"1,2"})", "设置文件损坏，已使用默认设置：managedGroups: expected"},
      {"{\"welcome\":", "设置文件损坏，已使用默认设置：invalid JSON"},
      {"[1,2]", "设置文件损坏，已使用默认设置：expected an object"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one line from including earlier cases.
    test::LogCapture logs;
    Log log(clock_, logs.sink());
    test::writeText(path_, c.text);
    Settings s = loadSettingsFile(path_, log, "客服一号", kNow);
    EXPECT_EQ(encodeJson(s), kDefaultJson) << c.text;  // nothing of the file survives
    ASSERT_EQ(logs.lines().size(), 1u) << c.text;
    // Searches for the text within the line, because some cases give only the beginning of the
    // message.
    EXPECT_NE(logs.lines()[0].find(std::string("[客服一号] ") + std::string(c.logged)),
              std::string::npos)
        << logs.lines()[0];
  }
}

TEST_F(SettingsFile, SendBudgetsAreWrittenOnlyWhereTheyDifferFromTheDefaults) {
  Settings s = defaultSettings();
  s.sendBudget.privatePerHour = 30;
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  // Inserting at size() - 1 puts the new section just before the closing brace, so sendBudget must
  // be the last key. Only the changed limit appears in it, not the other three.
  EXPECT_EQ(encodeJson(s), std::string(kDefaultJson)
                               .insert(std::string(kDefaultJson).size() - 1,
                                       R"(,"sendBudget":{"privatePerHour":30})"));
  // 1e9 is read as a number and cut to the upper limit of 100000. A negative limit becomes 0,
  // which budgetOf takes as a request for the default.
  EXPECT_EQ(load(R"({"sendBudget":{"groupPerHour":-5,"groupPerDay":1e9}})").sendBudget.groupPerDay,
            100000);
  EXPECT_EQ(load(R"({"sendBudget":{"groupPerHour":-5}})").sendBudget.groupPerHour, 0);
}

TEST_F(SettingsFile, ToleratesAByteOrderMark) {
  // The three bytes EF BB BF are the UTF-8 byte order mark. The brace can follow \xBF directly
  // because it is not a hex digit, while a hex digit there would be read as part of the escape.
  Settings s = load("\xEF\xBB\xBF{\"managedGroups\":[9]}");
  EXPECT_EQ(s.managedGroups, (NumberList{9}));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(SettingsFile, SavesIndentedAndLoadsBackTheSame) {
  Settings s = defaultSettings();
  s.managedGroups = {7};
  s.rules.push_back({.enabled = true, .type = "ban", .match = "regex", .keyword = "广告\\d+"});
  s.schedules.push_back({.type = "banOn", .time = "22:00"});
  // Loading normalises as well, so the settings must have their final form before saving. Anything
  // the load still changed would break the comparison of the two encodings.
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  ASSERT_TRUE(saveSettingsFile(path_, s));

  std::string text = test::readText(path_);
  // Pins two-space indentation with each list element on its own line, unlike the compact form of
  // encodeJson.
  EXPECT_TRUE(text.starts_with("{\n  \"managedGroups\": [\n    7\n  ],\n  \"welcome\": {"));
  Settings back = loadSettingsFile(path_, log_, "acc", kNow);
  EXPECT_EQ(encodeJson(back), encodeJson(s));
  // The file holds only the keyword, so a pattern here was compiled during the load.
  ASSERT_NE(back.rules[0].pattern, nullptr);
  EXPECT_TRUE(back.rules[0].matches("广告123"));
}

}  // namespace
}  // namespace bw
