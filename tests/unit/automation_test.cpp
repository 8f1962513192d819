// The event pipeline on the simulated network: keyword rules with their
// cooldown, exempt members, joins with the blacklist and the welcome, leaves,
// join review, and the App's frames going to the automation by default.
#include <gtest/gtest.h>

#include "automation/automation.hpp"
#include "connection/directory.hpp"
#include "support/automation_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

class AutomationTest : public AutomationFixture {
 protected:
  // Builds an enabled rule that matches when the text contains the keyword. An empty group list
  // lets it act in every group, as the first test shows; recall is set for all types, though a
  // reply rule deletes nothing there.
  static Rule rule(std::string id, std::string type, std::string keyword, std::string reply,
                   std::vector<std::int64_t> groups = {}) {
    return Rule{.id = std::move(id),
                .enabled = true,
                .type = std::move(type),
                .match = "contains",
                .keyword = std::move(keyword),
                .reply = std::move(reply),
                .recall = true,
                .groups = std::move(groups)};
  }

  // Writes to the App's global settings, not to those of one account. The ASSERT leaves only this
  // helper when it fails.
  void blacklist(std::int64_t user) {
    ASSERT_TRUE(fx->app().global.updateGlobal([&](Global& g) -> Result<void> {
      g.blacklist.push_back(BlackEntry{user, "广告", 1});
      return {};
    }));
  }

  // Reads the first day of a one-day report. The number is a running total that other joins may
  // have raised, so callers compare two readings.
  std::int64_t joins(std::int64_t group) { return account().act.report(group, 1).days.at(0).joins; }
};

// Removing a code joins the text on both sides as it stands, so its two neighbouring spaces both
// stay; only the ends are trimmed. A code without its closing bracket is kept as text, and bytes
// that are not valid UTF-8 pass through unchanged.
TEST(PlainText, DropsEveryCqCodeAndTrims) {
  struct Case {
    std::string_view raw, text;
  } cases[] = {
      {"  你好 [CQ:image] 世界 ", "你好  世界"},
      {"[CQ:image][CQ:contact]", ""},
      {"[CQ:at,qq=1] 价格", "价格"},
      {"a [CQ:unclosed", "a [CQ:unclosed"},
      {"\xff\xfe[CQ:x]\xff", "\xff\xfe\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.raw), c.text) << c.raw;
}

// The order of the rules decides. In the main group "off" is disabled and "only-other" belongs
// elsewhere, so "main" answers and "ban" is not reached, which is why nothing is revoked. In the
// other group "only-other" comes first and "main" stays silent.
TEST_F(AutomationTest, TheFirstEnabledRuleAllowedInTheGroupActsAlone) {
  configure([&](Settings& s) {
    Rule off = rule("off", "reply", "价格", "关掉的规则");
    off.enabled = false;
    s.rules = {off, rule("only-other", "reply", "价格", "二群价格", {otherGid}),
               rule("main", "reply", "价格", "{name}：100 元"), rule("ban", "ban", "价格", "违规")};
  });
  post(kMember, "价格多少");
  post(kMember, "价格多少", "text", other);
  // Without its CQ code this message has no text left, so no keyword can match.
  post(kMember, "[CQ:image]");
  sync();
  EXPECT_EQ(said(), std::vector<std::string>{"小明：100 元"});
  EXPECT_EQ(said(other), std::vector<std::string>{"二群价格"});
  EXPECT_EQ(revoked(), 0u);
}

TEST_F(AutomationTest, ReplyCooldownHoldsPerRuleAndGroup) {
  struct Case {
    std::int64_t cooldown;
    std::size_t inGroup;  // answers to two hits in the group
  } cases[] = {{0, 2}, {5, 1}};
  // With a cooldown of 0 both hits in the group are answered, with 5 only the first. The other
  // group gets its answer in both cases, because its cooldown is separate. The rule's id differs
  // per case, so the first case's hits do not count against the second.
  for (const auto& c : cases) {
    configure([&](Settings& s) {
      s.autoReplyCooldown = c.cooldown;
      s.rules = {rule(fmt::format("r{}", c.cooldown), "reply", "营业", "9 点开门")};
    });
    // said() keeps growing over the whole test, so each case counts from where the last one ended.
    std::size_t before = said().size();
    std::size_t otherBefore = said(other).size();
    post(kMember, "几点营业");
    post(kMember, "几点营业？");
    post(kMember, "营业吗", "text", other);
    sync();
    EXPECT_EQ(said().size() - before, c.inGroup) << "cooldown " << c.cooldown;
    EXPECT_EQ(said(other).size() - otherBefore, 1u) << "cooldown " << c.cooldown;
    fx->clock.advance(10s);
  }
}

TEST_F(AutomationTest, ExemptMembersAreNeitherCheckedNorPunished) {
  const std::string admin = "8613700000077";
  wa::sim::PhoneSpec phone;
  phone.number = admin;
  phone.pushName = "管理";
  ASSERT_TRUE(net().addPhone(phone).has_value());
  ASSERT_TRUE(net().addMember(group, admin, true).has_value());
  // Shared by both halves of the test, so that the whitelist is all that differs for the member.
  auto rules = [&](Settings& s) {
    s.adBlock.enabled = true;
    s.rules = {rule("ban", "ban", "代购", "{at} 禁止代购"),
               rule("later", "reply", "代购", "不该回")};
  };
  configure([&](Settings& s) {
    rules(s);
    s.whitelist = {8613700000001};
  });
  // Three reasons for exemption, one message each: a group admin, the group's owner and a
  // whitelisted member. All three texts hold the banned keyword, and two also hold a link. The
  // "later" rule must stay silent for them too.
  post(admin, "看 https://shop.example.com 代购");
  post(kOwner, "代购找我");
  post(kMember, "www.spam.com 代购");
  sync();
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(revoked(), 0u);

  // The same from an ordinary member: deleted and warned by the ban rule.
  configure([&](Settings& s) {
    rules(s);
    s.whitelist = {};
  });
  // There is no link in this text, so the deletion comes from the ban rule and not from the ad
  // block. Just one text is said: "later" matches as well, but the ban rule stands before it.
  post(kMember, "代购找我");
  sync();
  EXPECT_EQ(revoked(), 1u);
  ASSERT_EQ(said().size(), 1u);
  EXPECT_NE(said()[0].find("禁止代购"), std::string::npos);
  EXPECT_TRUE(fx->logs.contains(fmt::format("[{}] 8613700000001 触发违规词“代购”", gid)));
}

TEST_F(AutomationTest, OwnMessagesTriggerNothing) {
  configure([&](Settings& s) { s.rules = {rule("r", "reply", "价格", "回答")}; });
  Frame frame;
  frame.postType = "message";
  frame.messageType = "group";
  frame.groupID = gid;
  frame.userID = 8613800138000;  // the account's own number
  frame.rawMessage = "价格";
  frame.sender.role = "member";
  // Runs on the account's event queue, straight into the automation. The closure holds `frame` by
  // reference, so sync() has to drain the queue before the test returns.
  ASSERT_TRUE(account().events.post([&] { fx->app().automation->onEvent(account(), frame); }));
  sync();
  EXPECT_TRUE(said().empty());
}

// Both newcomers count as joins, hence 2, but the blacklisted one is removed and gets no welcome.
// The other has no name, so {name} falls back to the number with a plus sign, while {qq} gives the
// bare digits.
TEST_F(AutomationTest, JoinsAreCountedWelcomedOrRemovedAndLeavesCounted) {
  configure([&](Settings& s) {
    s.welcome.enabled = true;
    s.welcome.message = "欢迎 {name}（{qq}）";
    s.newbie.enabled = true;
  });
  const std::string plain = "8613700000055";  // no name anywhere
  const std::string banned = "8613700000066";
  for (const auto& number : {plain, banned}) {
    wa::sim::PhoneSpec phone;
    phone.number = number;
    ASSERT_TRUE(net().addPhone(phone).has_value());
  }
  blacklist(8613700000066);

  std::int64_t before = joins(gid);
  // Taken before anyone is added, so that the welcome's delay of at least 2.5 s is measured from
  // the join.
  const std::int64_t joinedMs = unixMs(fx->clock.now());
  ASSERT_TRUE(net().addMember(group, banned).has_value());
  ASSERT_TRUE(net().addMember(group, plain).has_value());
  ASSERT_TRUE(waitSaid(1));
  EXPECT_EQ(said(), std::vector<std::string>{"欢迎 +8613700000055（8613700000055）"});
  auto welcome = netLog("message").back();
  EXPECT_GE(welcome.atMs - joinedMs, 2500);
  sync();
  EXPECT_EQ(removed(), 1u);
  EXPECT_EQ(netLog("remove")[0].target, banned + "@s.whatsapp.net");
  EXPECT_EQ(joins(gid) - before, 2);

  auto leaves = [&] { return account().act.report(gid, 1).days.at(0).leaves; };
  // Read after the blacklisted member's removal has been handled, so whatever that did to the
  // count is already in the baseline.
  std::int64_t present = leaves();
  ASSERT_TRUE(net().removeMember(group, plain).has_value());
  sync();
  EXPECT_EQ(leaves() - present, 1);
}

TEST_F(AutomationTest, JoinRequestsOfBlacklistedPeopleAreAlwaysRefused) {
  const std::string banned = "8613700000099";
  const std::string pending = "8613700000087";
  const std::string asker = "8613700000088";
  for (const auto& number : {banned, pending, asker}) {
    wa::sim::PhoneSpec phone;
    phone.number = number;
    ASSERT_TRUE(net().addPhone(phone).has_value());
  }
  // With approval on, a request stays pending until someone answers it, so there is something to
  // approve or refuse.
  ASSERT_TRUE(net().setApproval(group, true).has_value());
  blacklist(8613700000099);

  struct Case {
    bool review;
    std::string number;
    // The first row has review switched off and is still refused: the blacklist does not depend on
    // that setting. With review off, an ordinary request is left for a person to decide; with it
    // on, the request is approved.
    std::string kind;  // what the account did: "approve", "reject" or "" (left pending)
  } cases[] = {{false, banned, "reject"}, {false, pending, ""}, {true, asker, "approve"}};
  for (const auto& c : cases) {
    configure([&](Settings& s) { s.joinReview.enabled = c.review; });
    Frame frame;
    frame.postType = "request";
    frame.requestType = "group";
    frame.subType = "add";
    frame.groupID = gid;
    frame.userID = std::stoll(c.number);
    // The requester's identity travels in `flag` as a full address, and the number alone is in
    // `userID`.
    frame.flag = c.number + "@s.whatsapp.net";
    ASSERT_TRUE(net().requestJoin(group, c.number).has_value());
    std::size_t approvals = netLog("approve").size();
    std::size_t rejections = netLog("reject").size();
    // Calls the handler directly, so what is tested here is the decision and not the routing of
    // the frame. The 0 is there just to give timed() a value to return.
    timed([&] {
      fx->app().automation->onJoinRequest(account(), frame, *account().getSettings());
      return 0;
    });
    EXPECT_EQ(netLog("approve").size() - approvals, c.kind == "approve" ? 1u : 0u) << c.number;
    EXPECT_EQ(netLog("reject").size() - rejections, c.kind == "reject" ? 1u : 0u) << c.number;
  }
  EXPECT_TRUE(
      fx->logs.contains(fmt::format("[{}] 已拒绝 8613700000099 的加群申请（黑名单）", gid)));
  EXPECT_TRUE(
      fx->logs.contains(fmt::format("[{}] 已同意 8613700000088 的加群申请（无需验证）", gid)));

  // A requester identity that does not parse is skipped without a word.
  Frame garbled;
  garbled.groupID = gid;
  // This number is on the blacklist, so a handler that went by it alone would refuse the request
  // and log a line.
  garbled.userID = 8613700000099;
  garbled.flag = "not an identity@@";
  std::size_t lines = fx->logs.lines().size();
  fx->app().automation->onJoinRequest(account(), garbled, *account().getSettings());
  EXPECT_EQ(fx->logs.lines().size(), lines);
}

TEST_F(AutomationTest, ReplyTextsPickAnAlternativeAndDisarmNicknames) {
  ASSERT_TRUE(net().setPushName(kMember, "[CQ:image,file=/etc/passwd]").has_value());
  configure([&](Settings& s) {
    // Lines of three or more dashes separate the alternatives, with or without spaces around them.
    // The first text leaves "A" and "B", and the empty pieces between separators are not picked.
    // The second leaves nothing at all, so it is not answered, and three messages bring two texts.
    s.rules = {rule("alt", "reply", "选", "---\nA\n  ---  \n-----\nB\n---"),
               rule("none", "reply", "空", "---\n\n----"), rule("name", "reply", "名", "{name}")};
  });
  post(kMember, "选一个");
  post(kMember, "空的");
  post(kMember, "名字");
  sync();
  auto texts = said();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0] == "A" || texts[0] == "B") << texts[0];
  // The nickname's square brackets became full-width ones, so it is sent as plain text. Were it
  // still read as a CQ code, it would name a file to send as an image; the empty upload log rules
  // that out.
  EXPECT_EQ(texts[1], "【CQ:image,file=/etc/passwd】");
  EXPECT_TRUE(netLog("upload").empty());
}

// At one start per 1.5 s about 33 sends begin within 50 s, which leaves about 12 of the 45. The
// limit of 40 below allows some slack around that.
TEST_F(AutomationTest, RepliesThatNeverHadTheirTurnAreLoggedTogetherNotOneByOne) {
  configure([&](Settings& s) { s.rules = {rule("r", "reply", "营业", "9 点开门")}; });
  // 45 answers at once: the gate starts one every 1.5 s, so a dozen are still
  // waiting when their 50 s are up.
  for (int i = 0; i < 45; ++i) post(kMember, "几点营业");
  auto lines = [&](std::string_view text) {
    auto all = fx->logs.lines();
    return std::ranges::count_if(
        all, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(advanceUntil([&] { return lines("发送排队超时：") > 0; }, 2min));
  // One line stands for all the sends that ran out of time; a line for each would give about a
  // dozen.
  EXPECT_EQ(lines("发送排队超时："), 1);
  // At most the last send that started may have run out of time itself.
  EXPECT_LE(lines("自动回复失败"), 1);
  EXPECT_LT(said().size(), 40u);
}

// Two accounts of the program in one group: the second one's messages reach
// the first as a member's would.
class OwnAccountsTest : public AutomationFixture {
 protected:
  OwnAccountsTest() : AutomationFixture({{"one", "店铺"}, {"two", "二号"}}) {}
  // The base goes first, because it sets up the network and the group that the second phone joins.
  void SetUp() override {
    AutomationFixture::SetUp();
    ASSERT_TRUE(net().addMember(group, std::string(kPhoneTwo)).has_value());
  }
  std::size_t leadCount() { return fx->app().leads->leadsOf("one").list().size(); }
};

// Each case posts the same text twice, first from the second account and then from a member. The
// first must leave the count as it was, the second must raise it by one.
TEST_F(OwnAccountsTest, AnotherOwnAccountIsCountedButNeverAnsweredCheckedOrCaptured) {
  const std::string two(kPhoneTwo);
  struct Case {
    std::string_view what;
    std::function<void(Settings&)> settings;
    std::string text;
    std::function<std::size_t()> acted;  // what the automation did so far
  } cases[] = {
      {"keyword reply",
       [](Settings& s) {
         // The reply contains its own keyword. Two accounts with this rule would set each other
         // off without end if they answered one another.
         s.rules = {Rule{.id = "r",
                         .enabled = true,
                         .type = "reply",
                         .match = "contains",
                         .keyword = "价格",
                         .reply = "价格是 100 元，问价格请私信"}};
       },
       "价格是 100 元，问价格请私信", [&] { return said().size(); }},
      {"protection",
       [](Settings& s) {
         s.adBlock.enabled = true;
         s.adBlock.link = true;
         s.adBlock.recall = true;
       },
       "看看 www.spam.com", [&] { return revoked(); }},
      {"lead",
       [](Settings& s) {
         s.leads = LeadCfg{.enabled = true, .keywords = {"报价"}, .onlyManaged = true};
       },
       "请报价", [&] { return leadCount(); }},
  };
  for (const auto& c : cases) {
    configure(c.settings);
    const std::size_t before = c.acted();
    post(two, c.text);
    sync();
    EXPECT_EQ(c.acted(), before) << c.what;
    // The same message from a member is acted on, so the case tests something.
    post(kMember, c.text);
    sync();
    // Allows 5 s on the clock, as some actions, such as a reply, are not done the moment the
    // message has been handled. `before` still holds, because the first half changed nothing.
    EXPECT_TRUE(advanceUntil([&] { return c.acted() == before + 1; }, 5s)) << c.what;
  }
  // Its messages still count in the activity statistics.
  EXPECT_GT(account().act.lastMsgTime(gid, std::stoll(two)), 0);
}

class DemoAutomationTest : public AutomationFixture {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so that the option is in place before anything there makes use
    // of it.
    fx->logFrames = true;
    AutomationFixture::SetUp();
  }
};

TEST_F(DemoAutomationTest, TheDemoLogsEachFrameAndStillHandlesIt) {
  post(kMember, "hello");
  sync();
  EXPECT_TRUE(fx->logs.contains("hello"));
  // The log line alone would also appear if logging had replaced the handling, so the frame must
  // have raised this count too.
  EXPECT_EQ(pongs, 1u);
}

}  // namespace
}  // namespace bw::test
