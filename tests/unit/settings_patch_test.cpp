/*
 * Applies JSON patches to a normalised Settings record and checks the new record or the error
 * text. The fixture encodes its record once and both helpers compare against that text after each
 * call, so a patch that writes into its input fails the test. Cloning is tested too: the copy is
 * normalised again and has its own compiled patterns.
 */
#include "settings/patch.hpp"

#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "settings/normalize.hpp"

namespace bw {
namespace {

const SysTime kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + std::chrono::hours(4);

class SettingsPatch : public ::testing::Test {
 protected:
  // Normalising comes before the snapshot, so before_ has the same form as a patch result and the
  // two encodings can be compared. The check is an EXPECT because the ASSERT macros return and
  // cannot be used in a constructor.
  SettingsPatch() {
    current_.managedGroups = {100, 200};
    current_.broadcast = {.intervalSec = 20, .dailyCap = 50};
    current_.rules = {
        {.id = "r1", .enabled = true, .match = "regex", .keyword = "价格\\d*", .reply = "请私聊"}};
    current_.leads.keywords = {"报价"};
    EXPECT_TRUE(normalizeSettings(current_, true, kNow));
    before_ = encodeJson(current_);
  }

  // The streamed message is built only when the check fails, so error() is not read on a success.
  // After a failure an empty Settings comes back and the caller's own checks still run.
  Settings patch(std::string_view body) {
    auto r = applySettingsPatch(current_, body, kNow);
    EXPECT_TRUE(r) << body << ": " << r.error().text;
    EXPECT_EQ(encodeJson(current_), before_) << "the current record was changed";
    return r ? *r : Settings{};
  }

  std::string patchError(std::string_view body) {
    auto r = applySettingsPatch(current_, body, kNow);
    EXPECT_EQ(encodeJson(current_), before_) << "the current record was changed";
    return r ? std::string("(no error)") : r.error().text;
  }

  Settings current_ = defaultSettings();
  std::string before_;
};

// [300,300,-1] shrinks to {300}: the duplicate and the negative number are dropped. MESSAGE still
// reaches message, so the spelling of a key inside a section may differ in case.
TEST_F(SettingsPatch, ReplacesOnlyTheNamedSections) {
  Settings next =
      patch(R"({"managedGroups":[300,300,-1],"welcome":{"enabled":true,"MESSAGE":"hi"}})");
  EXPECT_EQ(next.managedGroups, (NumberList{300}));
  EXPECT_TRUE(next.welcome.enabled);
  EXPECT_EQ(next.welcome.message, "hi");
  EXPECT_EQ(next.broadcast.intervalSec, 20);
  EXPECT_EQ(next.broadcast.dailyCap, 50);
  ASSERT_EQ(next.rules.size(), 1u);
  EXPECT_TRUE(next.rules[0].matches("价格12"));
}

// Fields left out of a named section start at zero and are then normalised: the fixture's dailyCap
// of 50 becomes 0, while maxMsgs and windowSec go from 0 to 2 and 1.
TEST_F(SettingsPatch, ASectionReplacesTheWholeSectionWithEmptyValues) {
  Settings next = patch(R"({"broadcast":{"intervalSec":5}})");
  EXPECT_EQ(next.broadcast.intervalSec, 10);  // lower bound
  EXPECT_EQ(next.broadcast.dailyCap, 0);      // not kept, not the default

  next = patch(R"({"antiSpam":{"enabled":true}})");
  EXPECT_TRUE(next.antiSpam.enabled);
  EXPECT_EQ(next.antiSpam.maxMsgs, 2);
  EXPECT_EQ(next.antiSpam.windowSec, 1);
  EXPECT_FALSE(next.antiSpam.recall);

  next = patch(R"({"welcome":{"enabled":true}})");
  EXPECT_EQ(next.welcome.message, "");
}

TEST_F(SettingsPatch, NullEmptiesAField) {
  Settings next =
      patch(R"({"managedGroups":null,"leads":null,"rules":null,"autoReplyCooldown":null})");
  EXPECT_TRUE(next.managedGroups.empty());
  EXPECT_TRUE(next.rules.empty());
  EXPECT_TRUE(next.leads.keywords.empty());
  EXPECT_EQ(next.leads.cooldownMin, 10);  // 0 normalises to 10
  EXPECT_EQ(next.autoReplyCooldown, 0);
}

TEST_F(SettingsPatch, TopLevelKeysMustBeSpelledExactly) {
  Settings next = patch(R"({"ManagedGroups":[1],"managedgroups":[2],"noSuchKey":{"a":1}})");
  EXPECT_EQ(encodeJson(next), before_);
}

// The list is replaced, not merged by id: the new r1 names no match type, so it loses the regex
// pattern the old r1 had. The rule with an empty keyword is dropped, which leaves two.
TEST_F(SettingsPatch, RulesKeepTheirIdsAndGetNewOnes) {
  Settings next = patch(R"({"rules":[{"id":"r1","keyword":"a"},{"keyword":"b"},{"keyword":""}]})");
  ASSERT_EQ(next.rules.size(), 2u);
  EXPECT_EQ(next.rules[0].id, "r1");
  EXPECT_EQ(next.rules[1].id.size(), 11u);
  EXPECT_EQ(next.rules[0].pattern, nullptr);
}

// Broken JSON and a top level that is no object share one text. A wrong type deeper down is
// reported under its top-level key, so 1.5 in notifyQQ blames leads. The last three bodies have
// fitting types and fail on their values.
TEST_F(SettingsPatch, RefusesWhatIsNoObjectOrDoesNotFit) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"[1,2]", "JSON 格式错误"},
      {"null", "JSON 格式错误"},
      {"\"rules\"", "JSON 格式错误"},
      {"{\"rules\":", "JSON 格式错误"},
      {"", "JSON 格式错误"},
      {R"({"rules":"all"})", "字段 rules 格式错误"},
      {R"({"broadcast":{"dailyCap":"many"}})", "字段 broadcast 格式错误"},
      {R"({"managedGroups":["1"]})", "字段 managedGroups 格式错误"},
      {R"({"managedGroups":[1.5]})", "字段 managedGroups 格式错误"},
      {R"({"leads":{"notifyQQ":1.5}})", "字段 leads 格式错误"},
      {R"({"welcome":true})", "字段 welcome 格式错误"},
      {R"({"rules":[{"keyword":"(","match":"regex"}]})", "正则无效：("},
      {R"({"schedules":[{"type":"notice","time":"8:00","message":"m"}]})",
       "定时任务时间格式应为 HH:MM：\"8:00\""},
      {R"({"cardRule":{"enabled":true}})", "开启群名片规范时必须填写格式"},
  };
  for (const auto& c : cases) EXPECT_EQ(patchError(c.body), c.error) << c.body;
}

// Here "30" is read as 30 and 12.9 is cut to 12, while managedGroups refuses both a quoted number
// and a fraction.
TEST_F(SettingsPatch, AcceptsLenientNumbersInsideSections) {
  Settings next = patch(
      R"({"broadcast":{"intervalSec":"30","DailyCap":12.9},"leads":{"notifyQQ":"8613800000000"}})");
  EXPECT_EQ(next.broadcast.intervalSec, 30);
  EXPECT_EQ(next.broadcast.dailyCap, 12);
  EXPECT_EQ(next.leads.notifyQQ, 8613800000000);
}

TEST_F(SettingsPatch, EnabledNicknameRuleSavesSwitchedOff) {
  Settings next = patch(R"({"cardRule":{"enabled":true,"pattern":"^.+-.+$","cooldownHours":0}})");
  EXPECT_FALSE(next.cardRule.enabled);
  EXPECT_EQ(next.cardRule.pattern, "^.+-.+$");
  EXPECT_EQ(next.cardRule.cooldownHours, 1);
}

TEST_F(SettingsPatch, NoticeWithAnUploadInsteadOfALibraryItemHasNoContent) {
  EXPECT_EQ(patchError(R"({"schedules":[{"type":"notice","time":"12:30",)"
                       R"("media":"20260501-203000-Ab3_x9Zq.png"}]})"),
            "12:30 的定时通知没有填写内容");
}

// Seen from kNow, the live of 1 May is dropped from the copy and the one of 9 May stays. The
// differing pattern pointers show that the copy compiled its own regex, and the edits at the end
// show that its strings are separate too.
TEST(CloneSettings, GivesAnIndependentNormalisedCopy) {
  Settings s = defaultSettings();
  s.rules = {{.match = "regex", .keyword = "a+b"}};
  ASSERT_TRUE(normalizeSettings(s, true, kNow));
  s.lives = {{.title = "t", .start = "2026-05-01 20:00", .remind = {0}},  // 9 days ago
             {.title = "u", .start = "2026-05-09 20:00", .remind = {0}}};
  s.managedGroups = {1, 1};  // not normalised yet: the copy is

  Settings copy = cloneSettings(s, kNow);
  EXPECT_EQ(copy.managedGroups, (NumberList{1}));
  ASSERT_EQ(copy.lives.size(), 1u);
  EXPECT_EQ(copy.lives[0].title, "u");
  ASSERT_EQ(copy.rules.size(), 1u);
  ASSERT_NE(copy.rules[0].pattern, nullptr);
  EXPECT_NE(copy.rules[0].pattern, s.rules[0].pattern);
  EXPECT_TRUE(copy.rules[0].matches("xaab"));

  copy.rules[0].keyword = "changed";
  copy.welcome.message = "changed";
  EXPECT_EQ(s.rules[0].keyword, "a+b");
  EXPECT_EQ(s.welcome.message, defaultSettings().welcome.message);
}

}  // namespace
}  // namespace bw
