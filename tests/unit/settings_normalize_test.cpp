/*
 * Pins the repairs and refusals of normalizeSettings, together with its cleanStrings helper. Two
 * small wrappers drive nearly every test: one returns the normalised copy, the other the text of
 * the first strict error. Strict mode stops at the first invalid item, while lenient mode drops
 * the item, makes it inert or switches it off. Out-of-range numbers, overlong texts and unknown
 * kinds are repaired in both modes. The last test fixes the order in which the sections are
 * checked, since that decides which error a user sees first.
 */
#include "settings/normalize.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/json_record.hpp"

namespace bw {
namespace {

const SysTime kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + std::chrono::hours(4);

// Works on its own copy, so a test can pass the same settings through several modes. Lenient is
// the default; tests that expect strict mode to pass say so.
Settings normalised(Settings s, bool strict = false) {
  auto r = normalizeSettings(s, strict, kNow);
  EXPECT_TRUE(r) << r.error().text;
  return s;
}

// The marker text makes an unexpected success show up as a readable mismatch, and avoids reading
// an error that is not there. The by-value parameter leaves the caller's settings raw for the next
// check.
std::string strictError(Settings s) {
  auto r = normalizeSettings(s, true, kNow);
  return r ? std::string("(no error)") : r.error().text;
}

TEST(NormalizeSettings, ClampsNumbersIntoRange) {
  using F = std::function<FlexInt&(Settings&)>;
  // The accessors spell out a reference return type because one lambda both writes the input and
  // reads the result. Without it, a lambda would return a copy of the field.
  F cooldown = [](Settings& s) -> FlexInt& { return s.autoReplyCooldown; };
  F interval = [](Settings& s) -> FlexInt& { return s.broadcast.intervalSec; };
  F cap = [](Settings& s) -> FlexInt& { return s.broadcast.dailyCap; };
  F maxMsgs = [](Settings& s) -> FlexInt& { return s.antiSpam.maxMsgs; };
  F window = [](Settings& s) -> FlexInt& { return s.antiSpam.windowSec; };
  F repeat = [](Settings& s) -> FlexInt& { return s.antiSpam.repeatMax; };
  F noLink = [](Settings& s) -> FlexInt& { return s.newbie.noLinkMinutes; };
  F cardHours = [](Settings& s) -> FlexInt& { return s.cardRule.cooldownHours; };
  F minLevel = [](Settings& s) -> FlexInt& { return s.joinReview.minLevel; };
  F leadCooldown = [](Settings& s) -> FlexInt& { return s.leads.cooldownMin; };
  // Rows sit on or just past the limits: intervalSec 10 and 11 stay, 5 becomes 10 and 5000 becomes
  // 3600. For cooldownMin, 0 gives the default 10, while -5 is clamped to the minimum 1, so zero
  // is handled apart from the range.
  struct Row {
    const char* name;
    F field;
    std::int64_t in, want;
  } rows[] = {
      {"autoReplyCooldown", cooldown, -5, 0},
      {"autoReplyCooldown", cooldown, 0, 0},
      {"autoReplyCooldown", cooldown, 99999, 3600},
      {"autoReplyCooldown", cooldown, 7, 7},
      {"intervalSec", interval, 5, 10},
      {"intervalSec", interval, 10, 10},
      {"intervalSec", interval, 11, 11},
      {"intervalSec", interval, 5000, 3600},
      {"intervalSec", interval, -3, 10},
      {"dailyCap", cap, -1, 0},
      {"dailyCap", cap, 0, 0},
      {"dailyCap", cap, 201, 200},
      {"maxMsgs", maxMsgs, 1, 2},
      {"maxMsgs", maxMsgs, 101, 100},
      {"windowSec", window, 0, 1},
      {"windowSec", window, 601, 600},
      {"repeatMax", repeat, -2, 0},
      {"repeatMax", repeat, 51, 50},
      {"noLinkMinutes", noLink, -1, 0},
      {"noLinkMinutes", noLink, 20000, 10080},
      {"cooldownHours", cardHours, 0, 1},
      {"cooldownHours", cardHours, 721, 720},
      {"minLevel", minLevel, 5, 0},  // validated, then reset for WhatsApp
      {"cooldownMin", leadCooldown, 0, 10},
      {"cooldownMin", leadCooldown, -5, 1},
      {"cooldownMin", leadCooldown, 5000, 1440},
      {"cooldownMin", leadCooldown, 3, 3},
  };
  for (auto& row : rows) {
    Settings s = defaultSettings();
    row.field(s) = row.in;
    s = normalised(std::move(s));
    EXPECT_EQ(row.field(s), row.want) << row.name << " " << row.in;
  }
}

TEST(NormalizeSettings, CleansNumberListsToPositiveUniqueValues) {
  Settings s = defaultSettings();
  // The first occurrence decides the position and nothing is sorted: 5, 3, 9 remain once -1, 0 and
  // the repeats are gone.
  s.managedGroups = {5, -1, 3, 5, 0, 9, 3};
  s.whitelist = {0, 8613800000000, 8613800000000};
  s = normalised(std::move(s));
  EXPECT_EQ(s.managedGroups, (NumberList{5, 3, 9}));
  EXPECT_EQ(s.whitelist, (NumberList{8613800000000}));
}

TEST(NormalizeSettings, CutsTextsByCharactersWithoutTrimming) {
  Settings s = defaultSettings();
  // The leading space counts towards the limit of 1000, so 999 letters follow it in the result.
  // Trimming first would leave 1000 letters and no space.
  s.welcome.message = " " + std::string(1200, 'a');
  s.adBlock.warn = std::string(300, 'x') + std::string(300, 'y');
  s.joinReview.rejectReason = std::string(150, 'z');
  std::string chinese;
  // 1001 characters take 3003 bytes. A limit counted in bytes would stop at 1000, after 333 whole
  // characters and one byte of the next.
  for (int i = 0; i < 1001; ++i) chinese += "欢";
  s = normalised(std::move(s));
  EXPECT_EQ(s.welcome.message, " " + std::string(999, 'a'));
  EXPECT_EQ(s.adBlock.warn, std::string(300, 'x') + std::string(200, 'y'));
  EXPECT_EQ(s.joinReview.rejectReason, std::string(100, 'z'));

  Settings t = defaultSettings();
  t.welcome.message = chinese;
  t = normalised(std::move(t));
  EXPECT_EQ(t.welcome.message, chinese.substr(0, 3000));  // 1000 characters of 3 bytes
}

TEST(NormalizeSettings, RepairsRules) {
  Settings s = defaultSettings();
  // Covers a dropped rule, a valid one and one with unknown kinds. "mute" falls back to "reply"
  // and "glob" to "contains", and the long texts are cut to 200 and 2000.
  s.rules = {
      {.keyword = ""},  // dropped
      {.id = "keep",
       .type = "ban",
       .match = "exact",
       .keyword = "k1",
       .muteSeconds = 60,
       .groups = {4, 4, -4}},
      {.type = "mute",
       .match = "glob",
       .keyword = std::string(250, 'k'),
       .reply = std::string(2100, 'r')},
  };
  // Strict mode passes here: an empty keyword, an unknown kind or an overlong text is repaired,
  // not reported.
  s = normalised(std::move(s), true);
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].id, "keep");
  EXPECT_EQ(s.rules[0].type, "ban");
  EXPECT_EQ(s.rules[0].match, "exact");
  // The 60 set above is reset even though the rest of this rule is kept as it was.
  EXPECT_EQ(s.rules[0].muteSeconds, 0);
  EXPECT_EQ(s.rules[0].groups, (NumberList{4}));
  EXPECT_EQ(s.rules[1].id.size(), 11u);
  EXPECT_NE(s.rules[1].id, s.rules[0].id);
  EXPECT_EQ(s.rules[1].type, "reply");
  EXPECT_EQ(s.rules[1].match, "contains");
  EXPECT_EQ(s.rules[1].keyword.size(), 200u);
  EXPECT_EQ(s.rules[1].reply.size(), 2000u);
}

TEST(NormalizeSettings, LooksAtTheFirst500RulesOnly) {
  Settings s = defaultSettings();
  for (int i = 0; i < 501; ++i) s.rules.push_back({.keyword = "k" + std::to_string(i)});
  // The limit counts input rules, before empty ones are dropped. Of the 501, k0 to k499 are looked
  // at and the emptied one goes, which leaves 499; k500 does not move up into the gap.
  s.rules[3].keyword.clear();
  s = normalised(std::move(s));
  ASSERT_EQ(s.rules.size(), 499u);
  EXPECT_EQ(s.rules.back().keyword, "k499");
}

TEST(NormalizeSettings, InvalidRegexFailsStrictAndStaysInertWhenLenient) {
  Settings s = defaultSettings();
  s.rules = {{.match = "regex", .keyword = "ok"}, {.match = "regex", .keyword = "[abc"}};
  // The valid "ok" rule comes first, so the error must quote the keyword that failed and not
  // simply the first one.
  EXPECT_EQ(strictError(s), "正则无效：[abc");

  Settings lenient = normalised(s);
  ASSERT_EQ(lenient.rules.size(), 2u);
  EXPECT_NE(lenient.rules[0].pattern, nullptr);
  EXPECT_EQ(lenient.rules[1].pattern, nullptr);
  // The text equals the keyword, so this would match if a broken regex fell back to plain
  // comparison. A null pattern must match nothing.
  EXPECT_FALSE(lenient.rules[1].matches("[abc"));
}

TEST(NormalizeSettings, RecompilesPatternsFromTheKeyword) {
  Settings s = defaultSettings();
  s.rules = {{.match = "regex", .keyword = "a+"}};
  s = normalised(std::move(s));
  // Changing the kind leaves the old compiled pattern in the rule. The next normalisation must
  // clear it: as plain text "a+" does not occur in "aaa", but the stale regex would match.
  s.rules[0].match = "contains";
  s = normalised(std::move(s));
  EXPECT_EQ(s.rules[0].pattern, nullptr);
  EXPECT_FALSE(s.rules[0].matches("aaa"));
}

TEST(NormalizeSettings, StoresAllowedDomainsBare) {
  Settings s = defaultSettings();
  s.adBlock.allowDomains = {
      "  HTTPS://WWW.Example.COM/ ", "", "  ", "http://shop.test", "www.a.cn/", "https://",
      "https://http://b.cn//"};
  s = normalised(std::move(s));
  EXPECT_EQ(s.adBlock.allowDomains,
            (std::vector<std::string>{"example.com", "shop.test", "a.cn", "b.cn/"}));
}

TEST(NormalizeSettings, KeepsAtMost100AllowedDomains) {
  Settings s = defaultSettings();
  // d0 to d99 fill the limit of 100, so the last twenty and the overlong entry after them are left
  // out.
  for (int i = 0; i < 120; ++i) s.adBlock.allowDomains.push_back("d" + std::to_string(i) + ".cn");
  s.adBlock.allowDomains.push_back(std::string(150, 'x'));
  s = normalised(std::move(s));
  ASSERT_EQ(s.adBlock.allowDomains.size(), 100u);
  EXPECT_EQ(s.adBlock.allowDomains.back(), "d99.cn");
}

TEST(NormalizeSettings, CleanStrings) {
  // The two numbers are the most entries to keep and the most characters in each; the flag
  // lowercases.
  std::vector<std::string> in = {"  B ", "", " \t", "ccc", "dd", "e"};
  EXPECT_EQ(cleanStrings(in, 10, 10, false), (std::vector<std::string>{"B", "ccc", "dd", "e"}));
  // "  B " becomes "b", the blanks use up no place, and "ccc" is cut to "cc" as the second and
  // last entry.
  EXPECT_EQ(cleanStrings(in, 2, 2, true), (std::vector<std::string>{"b", "cc"}));
  EXPECT_EQ(cleanStrings({"你好世界"}, 1, 2, false), (std::vector<std::string>{"你好"}));
}

TEST(NormalizeSettings, ResetsWhatWhatsAppCannotDo) {
  Settings s = defaultSettings();
  s.antiSpam.muteSeconds = 60;
  s.adBlock.muteSeconds = 99999999;
  s.newbie.muteSeconds = 5;
  s.rules = {{.keyword = "k", .muteSeconds = 600}};
  s.cardRule.enabled = true;
  s.joinReview = {.enabled = true,
                  .keywords = {"暗号"},
                  .minLevel = 3,
                  .noMatch = "reject",
                  .rejectReason = "不对"};
  // The resets must not depend on the mode. They are silent too, because normalised would record a
  // failure if strict mode reported them.
  for (bool strict : {true, false}) {
    Settings n = normalised(s, strict);
    EXPECT_EQ(n.antiSpam.muteSeconds, 0);
    EXPECT_EQ(n.adBlock.muteSeconds, 0);
    EXPECT_EQ(n.newbie.muteSeconds, 0);
    EXPECT_EQ(n.rules[0].muteSeconds, 0);
    EXPECT_FALSE(n.cardRule.enabled);
    // Switching the rule off keeps its pattern. In the same way joinReview keeps its enabled flag
    // and reject reason, while its keywords, level and "reject" choice are reset.
    EXPECT_EQ(n.cardRule.pattern, "^.+-.+$");
    EXPECT_TRUE(n.joinReview.enabled);
    EXPECT_TRUE(n.joinReview.keywords.empty());
    EXPECT_EQ(n.joinReview.minLevel, 0);
    EXPECT_EQ(n.joinReview.noMatch, "ignore");
    EXPECT_EQ(n.joinReview.rejectReason, "不对");
  }
}

// A blank pattern is an error only when the rule is enabled, but a pattern that does not compile
// is refused even when it is off, as the " (x " row shows. The text is trimmed first, so the error
// quotes "(x".
TEST(NormalizeSettings, ValidatesTheNicknameRuleBeforeSwitchingItOff) {
  struct Case {
    bool enabled;
    std::string_view pattern;
    std::string_view error;  // empty: passes
    std::string_view stored;
  } cases[] = {
      {true, "", "开启群名片规范时必须填写格式", ""},
      {true, "   ", "开启群名片规范时必须填写格式", ""},
      {true, "(", "群名片格式（正则）无效：(", ""},
      {false, " (x ", "群名片格式（正则）无效：(x", ""},
      {false, "", "", ""},
      {true, " ^.+-.+$ ", "", "^.+-.+$"},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.cardRule.enabled = c.enabled;
    s.cardRule.pattern = std::string(c.pattern);
    if (c.error.empty()) {
      Settings n = normalised(s, true);
      // A valid rule also ends up disabled, so the check protects the stored pattern and not a
      // running feature.
      EXPECT_FALSE(n.cardRule.enabled);
      EXPECT_EQ(n.cardRule.pattern, c.stored);
    } else {
      EXPECT_EQ(strictError(s), c.error) << c.pattern;
      Settings n = normalised(s, false);  // lenient keeps the values, switched off
      EXPECT_FALSE(n.cardRule.enabled);
    }
  }
}

TEST(NormalizeSettings, CutsNicknameRuleTexts) {
  Settings s = defaultSettings();
  s.cardRule.remind = std::string(600, 'r');
  s.cardRule.pattern = std::string(250, 'p');
  s = normalised(std::move(s));
  EXPECT_EQ(s.cardRule.remind.size(), 500u);
  EXPECT_EQ(s.cardRule.pattern.size(), 200u);
}

// The default message satisfies the content check, so tests of the time field can fail only on the
// time.
Schedule notice(std::string time, std::string message = "早上好") {
  return {.type = "notice", .time = std::move(time), .message = std::move(message)};
}

TEST(NormalizeSchedules, ChecksTheTimeOfDay) {
  // The format is exact: two digits on each side, hours up to 23, minutes up to 59. Spaces around
  // the time are not trimmed, and full-width digits are refused.
  struct Case {
    std::string_view time;
    bool ok;
  } cases[] = {{"23:59", true},   {"00:00", true},      {"08:05", true}, {"8:00", false},
               {"24:00", false},  {"12:60", false},     {"12:5", false}, {" 12:00", false},
               {"12:00 ", false}, {"１２:００", false}, {"", false}};
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.schedules = {notice(std::string(c.time))};
    if (c.ok) {
      EXPECT_EQ(normalised(s, true).schedules.size(), 1u) << c.time;
    } else {
      EXPECT_EQ(strictError(s), "定时任务时间格式应为 HH:MM：\"" + std::string(c.time) + "\"");
      // Lenient mode drops the whole schedule, as there is no sensible time to fall back to.
      EXPECT_TRUE(normalised(s).schedules.empty()) << c.time;
    }
  }
}

TEST(NormalizeSchedules, QuotesTheTimeWithEscapes) {
  Settings s = defaultSettings();
  s.schedules = {notice("8:00\n")};
  // The newline appears as a backslash and an n, so the message stays on one line and the stray
  // character can be seen.
  EXPECT_EQ(strictError(s), "定时任务时间格式应为 HH:MM：\"8:00\\n\"");
}

TEST(NormalizeSchedules, CleansFields) {
  Settings s = defaultSettings();
  // The unknown type "other" becomes "notice", and that decides the rest: its media is kept and
  // its reference cleared. For "ai" it is the other way round. In days, 7 and -1 are dropped along
  // with the repeated 1.
  s.schedules = {{.type = "other",
                  .time = "09:00",
                  .days = {1, 1, 7, -1, 3},
                  .groups = {2, 2, 0},
                  .message = "  早  ",
                  .reference = "资料",
                  .media = "lib/abcdefgh.png"},
                 {.id = "mine",
                  .type = "ai",
                  .time = "10:00",
                  .message = std::string(2100, 'm'),
                  .reference = " " + std::string(6100, 'r'),
                  .media = "lib/abcdefgh.png"}};
  s = normalised(std::move(s), true);
  ASSERT_EQ(s.schedules.size(), 2u);
  const Schedule& a = s.schedules[0];
  EXPECT_EQ(a.id.size(), 11u);
  EXPECT_EQ(a.type, "notice");
  EXPECT_EQ(a.days, (NumberList{1, 3}));
  EXPECT_EQ(a.groups, (NumberList{2}));
  EXPECT_EQ(a.message, "早");
  EXPECT_EQ(a.reference, "");  // only for "ai"
  EXPECT_EQ(a.media, "lib/abcdefgh.png");
  const Schedule& b = s.schedules[1];
  EXPECT_EQ(b.id, "mine");
  EXPECT_EQ(b.message.size(), 2000u);
  // Trimming comes before the cut: the leading space goes first and then 6000 letters remain. The
  // other order would leave 5999.
  EXPECT_EQ(b.reference, std::string(6000, 'r'));
  EXPECT_EQ(b.media, "");  // only for "notice"
}

TEST(NormalizeSchedules, KeepsOnlyLibraryMediaOnNotices) {
  struct Case {
    std::string_view media;
    std::string_view kept;
  } cases[] = {
      {"lib/abcdefgh.png", "lib/abcdefgh.png"},
      {"20260501-203000-Ab3_x9Zq.webm", ""},  // an upload expires: not allowed
      {"lib/../secret.png", ""},
      {"lib/abc.png", ""},
  };
  for (const auto& c : cases) {
    Settings s = defaultSettings();
    s.schedules = {
        {.type = "notice", .time = "09:00", .message = "m", .media = std::string(c.media)}};
    // Media that is not allowed is cleared without an error, even in strict mode. The schedule
    // survives because its message "m" still counts as content.
    EXPECT_EQ(normalised(s, true).schedules[0].media, c.kept) << c.media;
  }
}

TEST(NormalizeSchedules, NoticesNeedContent) {
  Settings s = defaultSettings();
  // The upload is cleared before content is checked, so this notice counts as empty. Checking
  // first would let a notice with nothing to send through.
  s.schedules = {{.type = "notice", .time = "07:30", .media = "20260501-203000-Ab3_x9Zq.png"}};
  EXPECT_EQ(strictError(s), "07:30 的定时通知没有填写内容");
  EXPECT_TRUE(normalised(s).schedules.empty());

  s.schedules = {{.type = "ai", .time = "07:30", .message = "  "}};
  EXPECT_EQ(strictError(s), "07:30 的定时通知没有填写内容");
  // For "ai" a reference alone is enough content; for a notice, a library file alone is enough.
  s.schedules = {{.type = "ai", .time = "07:30", .reference = "只有资料"}};
  EXPECT_EQ(normalised(s, true).schedules.size(), 1u);
  s.schedules = {{.type = "notice", .time = "07:30", .media = "lib/abcdefgh.jpg"}};
  EXPECT_EQ(normalised(s, true).schedules.size(), 1u);
}

TEST(NormalizeSchedules, MuteSwitchesNeedNoContent) {
  Settings s = defaultSettings();
  // The reference and media are cleared here as well, and the empty message is still no error for
  // this type.
  s.schedules = {{.type = "banOn", .time = "23:00", .reference = "r", .media = "lib/abcdefgh.png"},
                 {.type = "banOff", .time = "07:00"}};
  s = normalised(std::move(s), true);
  ASSERT_EQ(s.schedules.size(), 2u);
  EXPECT_EQ(s.schedules[0].reference, "");
  EXPECT_EQ(s.schedules[0].media, "");
  EXPECT_EQ(s.schedules[1].type, "banOff");
}

TEST(NormalizeSchedules, LooksAtTheFirst50Only) {
  Settings s = defaultSettings();
  // Messages are numbered from 0, so "49" in the last entry shows that the first fifty were kept
  // in order.
  for (int i = 0; i < 60; ++i) s.schedules.push_back(notice("10:00", std::to_string(i)));
  s = normalised(std::move(s), true);
  ASSERT_EQ(s.schedules.size(), 50u);
  EXPECT_EQ(s.schedules.back().message, "49");
}

// Each section starts out broken, and removing one fault at a time reveals the next: rules,
// nickname rule, schedules, live events, reminders. The settings stay raw between calls because
// strictError works on a copy. The live event also lacks a title, so its error shows that the
// start is checked before the title.
TEST(NormalizeSettings, StopsAtTheFirstErrorInStepOrder) {
  Settings s = defaultSettings();
  s.rules = {{.match = "regex", .keyword = "("}};
  s.cardRule.enabled = true;
  s.cardRule.pattern.clear();
  s.schedules = {notice("8:00")};
  s.lives = {{.title = "", .start = "bad"}};
  s.reminders = {{.qq = 0}};
  EXPECT_EQ(strictError(s), "正则无效：(");
  s.rules.clear();
  EXPECT_EQ(strictError(s), "开启群名片规范时必须填写格式");
  s.cardRule.enabled = false;
  EXPECT_EQ(strictError(s), "定时任务时间格式应为 HH:MM：\"8:00\"");
  s.schedules.clear();
  EXPECT_EQ(strictError(s), "开播时间格式应为 YYYY-MM-DD HH:MM：\"bad\"");
  s.lives.clear();
  EXPECT_EQ(strictError(s), "定时私信（0）没有填写 QQ 号");
}

}  // namespace
}  // namespace bw
