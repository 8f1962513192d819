// Message protection: what counts as a link, card, forward or flood, and on the
// simulated network the newcomer rule, advertising and blacklisted posters.
#include <gtest/gtest.h>

#include "automation/aged_table.hpp"
#include "automation/links.hpp"
#include "automation/protection.hpp"
#include "automation/spam_check.hpp"
#include "support/app_fixture.hpp"
#include "support/automation_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

TEST(Links, HostIsTheOneABrowserWouldVisit) {
  struct Case {
    std::string_view address, host;
  } cases[] = {
      {"HTTPS://WWW.Shop.Example.COM/path?q=1", "shop.example.com"},
      {"http://a.cn:8080/x", "a.cn"},
      {"https://ok.com看看", "ok.com"},
      {"https://ok.com).", "ok.com"},
      {"https://ok.com”", "ok.com"},
      {"https://ok.com>", "ok.com"},
      {"https://ok.com（官网）", "ok.com"},
      {"https://ok.com…", "ok.com…"},
      {"www.x.io#top", "x.io"},
      {"https:/", "https"},
      // A user name and password come before the last "@" of the authority.
      {"http://good.com@evil.com/login", "evil.com"},
      {"http://user:pw@evil.com:8080", "evil.com"},
      {"http://a@good.com@evil.com", "evil.com"},
      {"www.good.com@evil.com", "evil.com"},
      {"http://evil.com/@good.com", "evil.com"},
      {"http://good.com%2F@evil.com", "evil.com"},
      // A backslash ends the authority, and extra slashes before the host are skipped.
      {"http://evil.com\\@good.com", "evil.com"},
      {"http://\\evil.com", "evil.com"},
      {"https:///evil.com/x", "evil.com"},
      // Escapes in the host are decoded; what they decode to separates as itself.
      {"http://good%2Ecom", "good.com"},
      {"http://%45VIL.com", "evil.com"},
      {"http://evil.com%2F.good.com", "evil.com"},
      {"http://evil.com%00.good.com", "evil.com"},
      {"http://good.com%40evil.com", "evil.com"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[2001:DB8::1]", "[2001:db8::1]"},
      {"http://GOOD.COM./", "good.com"},
      // Only a tail that cannot name another host is left out.
      {"http://good.com_.evil.com", "good.com_.evil.com"},
      {"http://good.com看.evil.com", "good.com看.evil.com"},
      {"https://ok.com.中国", "ok.com.中国"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkHost(c.address), c.host) << c.address;
}

// An allowed domain has to match the whole host or follow a dot in it: "shop.example.com" passes,
// "badexample.com" does not. One link outside the list is enough, wherever it stands in the text,
// so an allowed link earlier in the message does not end the search.
TEST(Links, AllowedDomainsCoverTheirSubdomainsOnly) {
  const std::vector<std::string> allowed = {"example.com", "t.cn"};
  struct Case {
    std::string_view text;
    bool link;
  } cases[] = {
      {"看 https://shop.example.com/a", false},
      {"www.example.com 首页", false},
      {"badexample.com", true},
      {"example.com.evil.net", true},
      {"https://example.com看看这个 和 https://x.org", true},
      {"短链 t.cn/abc，还有 example.com", false},
      {"没有链接 example.dev", false},
      {"不在列表的结尾 foo.dev 但有 http://foo.dev", true},
      {"登录 http://example.com@evil.com/login", true},
      {"http://example.com%2F@evil.com", true},
      {"http://evil.com\\@example.com", true},
      {"http://example.com_.evil.com", true},
      {"http://example.com%2Eevil.com", true},
      {"http://evil.com@example.com/x", false},
      {"http://user@shop.example.com:443/", false},
      {"https://EXAMPLE.com./a", false},
      {"官网“https://example.com”，欢迎", false},
      {"http://evil.com%2Eexample.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasLink(c.text, allowed), c.link) << c.text;
  EXPECT_TRUE(hasLink("x.top", {}));
  EXPECT_FALSE(hasLink("x.dev", {}));
  EXPECT_FALSE(hasLink("", {}));
  // The byte 0xff never occurs in valid UTF-8, so the scan has to get through 64 KiB of
  // undecodable input and find nothing.
  EXPECT_FALSE(hasLink(std::string(64 * 1024, '\xff'), {}));
}

// Cards and forwards are read from the raw text, links from the plain text, and a link is reported
// only when neither of the others applies. A kind that is switched off is passed over without
// ending the search: under linksOnly the forward with "a.com" comes out as "链接". An empty kind
// means no advertising.
TEST(Links, AdKindTakesTheFirstKindSwitchedOn) {
  AdBlockCfg all{.enabled = true, .link = true, .card = true, .forward = true};
  AdBlockCfg linksOnly{.enabled = true, .link = true};
  struct Case {
    std::string_view raw, text;
    const AdBlockCfg& section;
    std::string_view kind;
  } cases[] = {
      {"[CQ:contact] a.com", "a.com", all, "分享卡片"},
      {"[CQ:location]", "", all, "分享卡片"},
      {"转发 [CQ:forward] a.com", "转发  a.com", all, "合并转发"},
      {"[CQ:forward] a.com", "a.com", linksOnly, "链接"},
      {"[CQ:contact]", "", linksOnly, ""},
      {"你好", "你好", all, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adKind(c.raw, c.text, c.section), c.kind) << c.raw;
}

TEST(AgedTable, StaysBoundedUnderAFloodOfNewKeys) {
  AgedTable<MemberKey> table(5000, std::chrono::minutes(10));
  SteadyTime now{};
  std::size_t most = 0;
  for (std::int64_t i = 0; i < 100000; ++i) {
    now += 10ms;  // 60,000 keys are fresh at any time
    table.stamp({1, i}, now);
    table.prune(now);
    most = std::max(most, table.size());
  }
  EXPECT_LE(most, 2 * 60001u);
  // Once the flood is over, the next pruning forgets everything that went stale.
  now += std::chrono::minutes(11);
  // One call of prune need not clean the table, so fresh keys are added until the size drops. The
  // first key member is 2 here, which keeps these keys apart from the flood's. The limit of
  // 300,000 ends the loop if no cleaning ever happens.
  std::size_t added = 0;
  for (std::size_t last = table.size(); added < 300000; last = table.size()) {
    table.stamp({2, std::int64_t(added++)}, now);
    table.prune(now);
    if (table.size() < last) break;
  }
  // The clock stands still during the loop, so exactly the keys added there are fresh. One stale
  // key left behind would make the table larger than the count.
  EXPECT_EQ(table.size(), added);
}

// The flood and repetition check on its own: each case feeds one member's
// messages (milliseconds from the start, raw text) and lists the kind each one
// came out as ("" for none).
TEST(SpamCheck, FloodAndRepetitionOnAPlainState) {
  struct Message {
    int atMs;
    std::string_view raw;
  };
  // The window is judged before the run of equal messages. With maxMsgs 1 and repeatMax 2, three
  // times "a" gives: run 1; then two messages in the window, a flood that empties the count and
  // leaves the run at 1; then a single message in the window and run 2, a repeat.
  struct Case {
    std::string_view name;
    AntiSpamCfg section;
    std::vector<Message> messages;
    std::vector<std::string_view> kinds;
  } cases[] = {
      {"the seventh within the window floods, then the count starts again",
       {.enabled = true, .maxMsgs = 6, .windowSec = 10},
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}, {5, "f"}, {6, "g"}, {7, "h"}},
       {"", "", "", "", "", "", "flood", ""}},
      {"a message exactly one window old no longer counts",
       {.enabled = true, .maxMsgs = 2, .windowSec = 10},
       {{0, "a"}, {1, "b"}, {10000, "c"}, {10001, "d"}, {10002, "e"}},
       {"", "", "", "", "flood"}},
      {"one millisecond inside the window still counts",
       {.enabled = true, .maxMsgs = 2, .windowSec = 10},
       {{0, "a"}, {1, "b"}, {9999, "c"}},
       {"", "", "flood"}},
      {"maxMsgs 0 makes every message a flood",
       {.enabled = true, .maxMsgs = 0, .windowSec = 10},
       {{0, "a"}, {50000, "b"}},
       {"flood", "flood"}},
      {"a flood hit does not advance the repetition run",
       {.enabled = true, .maxMsgs = 1, .windowSec = 10, .repeatMax = 2},
       {{0, "a"}, {1, "a"}, {2, "a"}},
       {"", "flood", "repeat"}},
      {"a different message starts the run again",
       {.enabled = true, .maxMsgs = 100, .windowSec = 1, .repeatMax = 2},
       {{0, "a"}, {1, "b"}, {2, "b"}, {3, "b"}, {4, "b"}},
       {"", "", "repeat", "", "repeat"}},
      {"repetition counts however far apart the messages are",
       {.enabled = true, .maxMsgs = 1, .windowSec = 1, .repeatMax = 3},
       {{0, "x"}, {60000, "x"}, {120000, "x"}},
       {"", "", "repeat"}},
      {"a clock set back counts the earlier arrivals as fresh",
       {.enabled = true, .maxMsgs = 2, .windowSec = 10},
       {{20000, "a"}, {20001, "b"}, {0, "c"}},
       {"", "", "flood"}},
  };
  for (const auto& c : cases) {
    // Each case needs a state of its own, or arrivals and runs of the case before would count in
    // the next one.
    SpamState state;
    std::vector<std::string_view> kinds;
    for (const auto& m : c.messages) {
      SpamHit hit =
          checkSpam(state, c.section, m.raw, SteadyTime{} + std::chrono::milliseconds(m.atMs));
      // Kind and reason must be set together, because callers may look at just one of them:
      // SpamTest::check below tells a hit by its reason alone.
      EXPECT_EQ(hit.kind.empty(), hit.reason.empty()) << c.name;
      kinds.push_back(hit.kind);
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
  SpamState state;
  // With maxMsgs 0 the very first message is already more than allowed. The reason quotes the
  // window and the limit from the settings, not the number of messages counted.
  AntiSpamCfg flood{.enabled = true, .maxMsgs = 0, .windowSec = 15, .repeatMax = 4};
  EXPECT_EQ(checkSpam(state, flood, "a", SteadyTime{}).reason, "15 秒内发了 0 条以上");
  // The state is used again on purpose. The flood hit above left the run untouched, so this "a" is
  // the first of its run, and with repeatMax 1 that is already a hit.
  AntiSpamCfg repeat{.enabled = true, .maxMsgs = 9, .windowSec = 15, .repeatMax = 1};
  EXPECT_EQ(checkSpam(state, repeat, "a", SteadyTime{}).reason, "连续重复发送 1 次");
}

// With the settings at their defaults only the blacklist guards the groups, so
// a guard added later changes nothing until the operator switches it on.
TEST(Guards, OnlyTheBlacklistAppliesUnderTheDefaults) {
  const Settings defaults = defaultSettings();
  std::vector<std::string_view> applying;
  // Names are collected in the order of the guard table and compared as a whole list, so a guard
  // that applies without being switched on fails here by name.
  for (const Guard& guard : guards()) {
    if (guard.applies(defaults)) applying.push_back(guard.name);
  }
  EXPECT_EQ(applying, std::vector<std::string_view>{"blacklist"});
}

class SpamTest : public ::testing::Test {
 protected:
  SpamTest() : fx(std::vector<AccountDef>{{"one", ""}}) {
    fx.start();
    state = std::make_unique<AutoAccount>(fx.account("one"));
  }
  // The group is fixed at 100, so the user number alone decides which messages are counted
  // together. An empty result means no hit.
  std::string check(const AntiSpamCfg& section, std::string_view raw, std::int64_t user = 1) {
    return checkSpam(*state, section, 100, user, raw).reason;
  }
  AppFixture fx;
  // Declared after fx, so it is destroyed before the fixture whose account it was built from.
  std::unique_ptr<AutoAccount> state;
};

TEST_F(SpamTest, TheSeventhMessageWithinTenSecondsFloodsThenTheCountStartsAgain) {
  // repeatMax 0 turns the repetition check off. Fourteen messages 100 ms apart all fall within ten
  // seconds, so the second hit at 14 can only come from a count that began anew after the 7th: 8
  // to 14 are seven messages again.
  AntiSpamCfg section{.enabled = true, .maxMsgs = 6, .windowSec = 10, .repeatMax = 0};
  std::vector<int> hits;
  for (int i = 1; i <= 14; ++i) {
    if (!check(section, fmt::format("m{}", i)).empty()) hits.push_back(i);
    fx.clock.advance(100ms);
  }
  EXPECT_EQ(hits, (std::vector<int>{7, 14}));
  EXPECT_EQ(check(section, "x", 2), "");
  // Messages older than the window no longer count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(check(section, "y", 3), "");
  // The six messages are now exactly one window old, which is already too old. If they still
  // counted, the next one would be the seventh and a hit.
  fx.clock.advance(10s);
  EXPECT_EQ(check(section, "y", 3), "");
}

TEST_F(SpamTest, RepetitionCountsIdenticalRawMessagesInARow) {
  struct Case {
    std::int64_t repeatMax;
    std::vector<std::string> raws;
    std::vector<int> hits;
  } cases[] = {
      {3, {"a", "a", "a", "a", "a", "a", "a"}, {3, 6}},
      {3, {"a", "a", "b", "a", "a", "a"}, {6}},
      {3, {"[CQ:image]", "[CQ:image]", "[CQ:image]"}, {3}},
      {1, {"a", "b", "c"}, {1, 2, 3}},
      {0, {"a", "a", "a", "a"}, {}},
  };
  // A new user number for each case keeps a run left open by one case, such as the seventh "a" of
  // the first, from being continued by the next.
  std::int64_t user = 10;
  for (const auto& c : cases) {
    // The longest case has seven messages, so a limit of 100 keeps floods out and any reason
    // returned is the one for repetition.
    AntiSpamCfg section{.enabled = true, .maxMsgs = 100, .windowSec = 10, .repeatMax = c.repeatMax};
    std::vector<int> hits;
    for (std::size_t i = 0; i < c.raws.size(); ++i) {
      std::string reason = check(section, c.raws[i], user);
      if (!reason.empty()) {
        EXPECT_EQ(reason, fmt::format("连续重复发送 {} 次", c.repeatMax));
        hits.push_back(int(i) + 1);
      }
    }
    EXPECT_EQ(hits, c.hits) << "repeatMax " << c.repeatMax;
    ++user;
  }
}

class ProtectionTest : public AutomationFixture {
 protected:
  void join(const std::string& number) {
    wa::sim::PhoneSpec phone;
    phone.number = number;
    phone.pushName = "新人";
    // ASSERT macros need a function returning void, and a failure here leaves only join, not the
    // test that called it.
    ASSERT_TRUE(net().addPhone(phone).has_value());
    ASSERT_TRUE(net().addMember(group, number).has_value());
  }
};

TEST_F(ProtectionTest, NewcomersMayNotPostLinksOrCardsEvenWithAdBlockOff) {
  // Advertising protection stays at its default, which is off, so whatever is deleted below is the
  // newcomer rule's doing. The rule still honours the allowed domains of the adBlock section.
  configure([](Settings& s) {
    s.newbie.enabled = true;
    s.newbie.noLinkMinutes = 60;
    s.adBlock.allowDomains = {"example.com"};
  });
  const std::string newbie = "8613700000123";
  join(newbie);
  sync();
  // Ten minutes after joining is well inside the 60 the rule covers. Syncing first lets the join
  // be handled before the clock moves.
  fx->clock.advance(10min);
  post(newbie, "官网 https://www.shop.example.com/a");
  post(newbie, "名片", "contact");
  post(newbie, "看 spam.net");
  post(kMember, "老成员 spam.net");
  sync();
  // The two deletions are the card and "spam.net" from the newcomer. The shop link is under an
  // allowed domain, and the old member may post the same address.
  EXPECT_EQ(revoked(), 2u);
  auto texts = said();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("新成员入群 60 分钟内不能发链接或卡片"), std::string::npos);
  EXPECT_TRUE(fx->logs.contains(fmt::format("[{}] 新人 8613700000123 发送链接/卡片，已撤回", gid)));

  // After the hour the same link passes.
  fx->clock.advance(1h);
  // Seventy minutes have passed since the join, ten beyond the limit, so the number of deletions
  // must stay at two.
  post(newbie, "看 spam.net");
  sync();
  EXPECT_EQ(revoked(), 2u);
}

TEST_F(ProtectionTest, AdvertisingIsDeletedAndWarned) {
  configure([](Settings& s) {
    s.adBlock.enabled = true;
    s.adBlock.allowDomains = {"example.com"};
    // The keyword is in both posts, so this rule would answer both if a deleted message went on to
    // the rules.
    s.rules = {Rule{.id = "r",
                    .enabled = true,
                    .type = "reply",
                    .match = "contains",
                    .keyword = "看",
                    .reply = "不该回"}};
  });
  post(kMember, "看 https://ok.com看看");
  post(kMember, "看 docs.example.com/x");
  sync();
  EXPECT_EQ(revoked(), 1u);
  auto texts = said();
  // One text is the warning for the first post and the other is the rule's reply to the second,
  // whose link is allowed. A third text would mean that the deleted post was answered too.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("请勿发送广告"), std::string::npos);
  EXPECT_EQ(texts[1], "不该回");
  EXPECT_TRUE(fx->logs.contains(fmt::format("[{}] 8613700000001 发送链接，已拦截", gid)));
}

TEST_F(ProtectionTest, ABlacklistedPosterIsRemovedOnceAMinuteAndNeverAnswered) {
  configure([](Settings& s) {
    // The rule matches both posts, so silence at the end shows that the blacklist stops a message
    // before the rules see it.
    s.rules = {Rule{.id = "r",
                    .enabled = true,
                    .type = "reply",
                    .match = "contains",
                    .keyword = "你好",
                    .reply = "不该回"}};
  });
  ASSERT_TRUE(fx->app().global.updateGlobal([](Global& g) -> Result<void> {
    g.blacklist.push_back(BlackEntry{8613700000001, "", 1});
    return {};
  }));
  post(kMember, "你好");
  post(kMember, "你好 again");
  sync();
  // Both posts come from the listed number within the same minute, and the second must not ask for
  // another removal.
  EXPECT_EQ(removed(), 1u);
  EXPECT_TRUE(said().empty());
}

TEST_F(ProtectionTest, OddTextsAreJudgedLikeAnyOther) {
  configure([](Settings& s) {
    s.adBlock.enabled = true;
    s.antiSpam.enabled = true;
    s.leads = LeadCfg{.enabled = true, .keywords = {"报价"}, .cooldownMin = 10};
    s.rules = {Rule{.id = "re",
                    .enabled = true,
                    .type = "reply",
                    .match = "regex",
                    .keyword = "^(a+)+$",
                    .reply = "正则"}};
  });
  // The whole 64 KiB has to match the nested repetition of the rule. The next post combines
  // undecodable bytes, codes that are never closed, a lead keyword and a bare link, and the link
  // must still be found behind all that.
  std::string big(64 * 1024, 'a');
  post(kMember, big);
  post(kMember, std::string(64 * 1024, '\xff') + " [CQ:at,qq=1 [CQ: 报价 x.top");
  sync();
  // The regex reply comes first; the other text goes with the one deletion.
  EXPECT_EQ(said().size(), 2u);
  EXPECT_EQ(said().front(), "正则");
  EXPECT_EQ(revoked(), 1u);
}

TEST_F(ProtectionTest, FloodingIsDeletedWithTheFloodWarning) {
  configure([](Settings& s) {
    s.antiSpam.enabled = true;
    // Two messages are allowed, so the third is the first one too many. The texts differ and
    // repeatMax is 0, which leaves the flood check as the only possible cause.
    s.antiSpam.maxMsgs = 2;
    s.antiSpam.windowSec = 10;
    s.antiSpam.repeatMax = 0;
  });
  for (int i = 0; i < 3; ++i) post(kMember, fmt::format("刷{}", i));
  sync();
  EXPECT_EQ(revoked(), 1u);
  ASSERT_EQ(said().size(), 1u);
  EXPECT_NE(said()[0].find("请勿刷屏"), std::string::npos);
  EXPECT_TRUE(
      fx->logs.contains(fmt::format("[{}] 8613700000001 刷屏（10 秒内发了 2 条以上）", gid)));
}

}  // namespace
}  // namespace bw::test
