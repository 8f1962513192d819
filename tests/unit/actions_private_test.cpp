// Private messages on the simulated network: contacts only (or the account
// itself), four seconds apart, one hundred a day.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/private.hpp"
#include "support/sandbox.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelfChat = "8613800138000@s.whatsapp.net";
constexpr std::int64_t kOwnerNumber = 8613900139000;

// Works on an address book with two entries: 8613700000001 (kMember) and 8613900139000 (kOwner). A
// number outside it is refused, which is why the tests write to these two or to the account
// itself.
class PrivateTest : public SceneFixture {
 protected:
  // The base class sets up the network first. The save is an ASSERT because without these contacts
  // the sends below would be refused for a reason the tests do not mean.
  void SetUp() override {
    SceneFixture::SetUp();
    ASSERT_TRUE(
        net().saveContacts(std::string(kPhone), {{kMember, "小明"}, {kOwner, "老板"}}).has_value());
  }
  // Sends with Outreach priority while timed moves the simulated clock on in steps of 500 ms, so
  // the waits between messages cost no real time.
  Result<void> dm(std::int64_t user, std::string_view text) {
    return timed([&] { return sendPrivate(account(), user, text, SendPriority::Outreach); }, 500ms);
  }
  std::int64_t dmSent() { return account().stats().dmSent; }
  static std::string pn(const char* number) { return std::string(number) + "@s.whatsapp.net"; }
};

TEST_F(PrivateTest, OnlyContactsAndTheAccountItselfGetMessages) {
  // The number is not among the saved contacts. The refusal has to come before anything is posted
  // or counted, so both the counter and the network log are checked.
  auto refused = dm(8613700000009, "你好");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text,
      "8613700000009 不在这个号的通讯录里：为避免骚扰陌生人，只能私信已有联系人（或发给自己）");
  EXPECT_EQ(dmSent(), 0);
  EXPECT_TRUE(netLog("message").empty());

  // The recipient is a valid contact here, so the failure can only be about the text, which is
  // nothing but white space.
  auto blank = dm(8613700000001, " \t\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "消息为空");

  ASSERT_TRUE(dm(8613700000001, "  你好 [CQ:at,qq=1]  "));
  // User 0 stands for the account itself. Its own number, used next, must lead to the same chat.
  ASSERT_TRUE(dm(0, "备忘"));
  ASSERT_TRUE(dm(8613800138000, "备忘二"));
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].chat, pn(kMember));
  EXPECT_EQ(messages[0].media, "text");
  EXPECT_EQ(messages[0].text, "你好 [CQ:at,qq=1]");  // as written, trimmed
  EXPECT_EQ(messages[1].chat, kSelfChat);
  EXPECT_EQ(messages[2].chat, kSelfChat);
  EXPECT_EQ(dmSent(), 3);
  // Private messages show no typing indicator, unlike group messages sent with sendGroup.
  EXPECT_TRUE(netLog("presence").empty());
  // The count is already in the statistics file here, with no flush asked for by the test.
  auto file = parseJson(readText(account().statsPath));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["dmSent"], 3);
}

TEST_F(PrivateTest, AFailedMessageIsNotCounted) {
  // Saved in the address book, but no such WhatsApp user.
  ASSERT_TRUE(net().saveContact(std::string(kPhone), "8613711111111", "空号").has_value());
  auto failed = dm(8613711111111, "在吗");
  ASSERT_FALSE(failed);
  EXPECT_EQ(dmSent(), 0);
  // ... nor does it hold back the next one.
  SysTime before = fx->clock.now();
  // Had the failed message taken a turn, this one would need at least four seconds on the
  // simulated clock.
  ASSERT_TRUE(dm(8613700000001, "在吗"));
  EXPECT_LT(fx->clock.now() - before, 4s);
}

TEST_F(PrivateTest, MessagesToOthersLeaveFourSecondsApartNotesToSelfOnlyPassTheGate) {
  std::atomic<int> finished = 0;
  std::vector<std::thread> senders;
  // The gap applies between any two messages to contacts, not per recipient: two of the three go
  // to the same number and one to another, in whatever order the threads get their turn.
  for (std::int64_t user : {8613700000001, 8613900139000, 8613700000001}) {
    senders.emplace_back([&, user] {
      EXPECT_TRUE(sendPrivate(account(), user, "通知", SendPriority::Outreach));
      ++finished;
    });
  }
  // The senders wait on the simulated clock, which moves only while this thread advances it.
  // Joining them before all three have finished would block for good.
  ASSERT_TRUE(advanceUntil([&] { return finished == 3; }, 1min, 500ms));
  for (auto& t : senders) t.join();
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_GE(messages[i].atMs - messages[i - 1].atMs, 4000);
  }

  // A note to self right after a message to a contact waits only for the gate;
  // the next message to a contact keeps its distance from the note.
  ASSERT_TRUE(dm(8613700000001, "一"));
  ASSERT_TRUE(dm(0, "备忘"));
  ASSERT_TRUE(dm(8613900139000, "二"));
  messages = netLog("message");
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[4].chat, kSelfChat);
  // Index 3 is the message sent just before the note, after the three from the threads. The note
  // follows after exactly 1.5 s, three steps of 500 ms, instead of four seconds.
  EXPECT_EQ(messages[4].atMs - messages[3].atMs, 1500);
  EXPECT_GE(messages[5].atMs - messages[4].atMs, 4000);
  EXPECT_LE(messages[5].atMs - messages[4].atMs, 4800);  // the gap's jitter, upwards only
  EXPECT_EQ(dmSent(), 6);
}

TEST_F(PrivateTest, TheBudgetHoldsOutreachForTheNextHourAndDropsReplies) {
  // The ceil below rounds to whole hours since the epoch; in UTC these are also the full hours of
  // local time.
  TzGuard tz{"UTC0"};
  account().governor.setLinkedAt(std::nullopt);  // no warm-up
  ASSERT_TRUE(account().updateSettings([](const Settings& s) -> Result<Settings> {
    Settings next = s;
    // One message uses up the hour, so the next one to a contact already meets the limit.
    next.sendBudget.privatePerHour = 1;
    return next;
  }));
  ASSERT_TRUE(dm(8613700000001, "一"));
  ASSERT_TRUE(dm(0, "备忘"));  // notes to self are not counted
  const SysTime nextHour = std::chrono::ceil<std::chrono::hours>(fx->clock.now());

  // A reply is refused at once with kSendOverBudget, while the Outreach message below waits for
  // the next hour and then goes out.
  auto reply =
      timed([&] { return sendPrivate(account(), kOwnerNumber, "回", SendPriority::Reply); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, kSendOverBudget);
  EXPECT_TRUE(reply.error().text.starts_with("本小时私信额度（1 条）已用完")) << reply.error().text;

  // The wait can last almost an hour of simulated time, hence the coarse steps of one minute.
  ASSERT_TRUE(timed(
      [&] { return sendPrivate(account(), kOwnerNumber, "二", SendPriority::Outreach); }, 1min));
  auto messages = netLog("message");
  // The two messages before the limit and the one that waited; the refused reply left no trace.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].text, "二");
  EXPECT_GE(messages[2].atMs, unixMs(nextHour));
}

TEST_F(PrivateTest, TheActionSendsPrivateMessages) {
  auto done = timed([&] {
    return call(account(), "send_private_msg",
                Params{{"user_id", ID{8613900139000}}, {"message", "老板好"}}, 15s);
  });
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::object());
  ASSERT_EQ(netLog("message").size(), 1u);
  EXPECT_EQ(netLog("message")[0].chat, pn(kOwner));
}

// Local time 23:30 when the test starts: the hundred messages 4 s apart take
// under seven minutes, and even at one message per 10 s step of the test's
// clock (a loaded machine) they end well before midnight.
class DailyLimitTest : public PrivateTest {
 protected:
  DailyLimitTest() {
    // POSIX zone strings count hours west of Greenwich, so -3:30 means UTC+03:30. GoogleTest
    // constructs the fixture before it calls SetUp, so everything done there already sees this
    // zone.
    setenv("TZ", "<+0330>-3:30", 1);
    tzset();
  }
  ~DailyLimitTest() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(DailyLimitTest, TheHundredAndFirstMessageWaitsForTheNextDay) {
  std::string today = bw::today(fx->clock);
  ASSERT_EQ(localTimeOfDay(fx->clock.now()).substr(0, 5), "23:30");
  // The whole batch runs inside one timed call with steps of 10 s. The first failure ends it and
  // is reported by the assertion below.
  auto hundred = timed(
      [&]() -> Result<void> {
        for (int i = 0; i < 100; ++i) {
          if (auto r = sendPrivate(account(), 0, fmt::format("备忘 {}", i), SendPriority::Outreach);
              !r)
            return r;
        }
        return {};
      },
      10s);
  ASSERT_TRUE(hundred) << hundred.error().text;
  EXPECT_EQ(netLog("message").size(), 100u);
  auto refused = dm(0, "第 101 条");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "今日私信已达上限（100 条）");
  // Notes to self and messages to contacts share the daily limit, so a hundred notes also shut out
  // a contact.
  auto contact = dm(8613700000001, "第 101 条");
  ASSERT_FALSE(contact);
  EXPECT_EQ(contact.error().text, "今日私信已达上限（100 条）");
  EXPECT_EQ(netLog("message").size(), 100u);
  EXPECT_EQ(dmSent(), 100);

  // The test began at 23:30, so 40 more minutes lead past midnight, to 00:10 at the earliest.
  fx->clock.advance(40min);
  ASSERT_NE(bw::today(fx->clock), today);
  ASSERT_TRUE(dm(0, "新的一天"));
  // The count starts again at 1 instead of going on to 101, and the file below carries the new
  // date with it.
  EXPECT_EQ(dmSent(), 1);
  auto file = parseJson(readText(account().statsPath));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["date"], bw::today(fx->clock));
  EXPECT_EQ((*file)["dmSent"], 1);
}

}  // namespace
}  // namespace bw::test
