// Outage alerts on the simulated network: an account down for the delay is
// reported once by another connected account, its return once more; short drops,
// a single account, two accounts down and a switched-off alert send nothing
// (or only what they should).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/pacing.hpp"
#include "actions/send.hpp"
#include "outreach/alerts.hpp"
#include "outreach/broadcast.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOperator = "8613900139000";  // the owner phone of the scene

class AlertsTest : public SceneFixture {
 protected:
  explicit AlertsTest(std::vector<AccountDef> accounts = {{"one", "店铺"}, {"two", "二号"}})
      : SceneFixture(std::move(accounts)) {}

  void SetUp() override {
    SceneFixture::SetUp();
    for (const auto& def : accounts_) {
      std::string phone = def.id == "one" ? std::string(kPhone) : std::string(kPhoneTwo);
      ASSERT_TRUE(net().saveContacts(phone, {{kOperator, "老板"}}).has_value());
    }
  }
  void alertOn(bool enabled, std::int64_t notify, std::int64_t delayMin = 3) {
    ASSERT_TRUE(fx->app()
                    .global
                    .updateGlobal([&](Global& g) -> Result<void> {
                      g.alert.enabled = enabled;
                      g.alert.notifyQQ = ID{notify};
                      g.alert.delayMin = delayMin;
                      return {};
                    })
                    .has_value());
  }
  // Alerts the operator got from `sender`, oldest first.
  std::vector<std::string> alerts(std::string_view sender) {
    std::vector<std::string> out;
    for (const auto& m : netLog("message", sender)) {
      if (m.chat == std::string(kOperator) + "@s.whatsapp.net") out.push_back(m.text);
    }
    return out;
  }
  bool alerted(std::string_view id) {
    MutexLock g(account(id).mu);
    return account(id).alerted;
  }
  void reconnect(std::string_view id) {
    net().restoreNetwork(id);
    ASSERT_TRUE(advanceUntil([&] { return account(id).status().connected; }, 2min));
  }
};

TEST_F(AlertsTest, AnOutageIsReportedOnceAfterTheDelayAndItsEndOnce) {
  alertOn(true, 8613900139000);
  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  fx->clock.advance(2min);
  reconnect("two");
  fx->clock.advance(2min);
  EXPECT_TRUE(alerts("one").empty());  // a short drop says nothing

  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  fx->clock.advance(4min);
  auto sent = alerts("one");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "【掉线提醒】二号（8613800138002） 已断开 3 分钟，请检查电脑网络，或在手机上确认 "
            "WhatsApp 的“已关联的设备”里本软件还在。");
  EXPECT_TRUE(alerted("two"));

  reconnect("two");
  fx->clock.advance(1min);
  sent = alerts("one");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "【恢复提醒】二号（8613800138002） 已重新连接。");
  EXPECT_FALSE(alerted("two"));
  EXPECT_TRUE(alerts("two").empty());
}

TEST_F(AlertsTest, AnOutageIsTimedFromTheMomentTheAccountLeft) {
  alertOn(true, 8613900139000);
  struct Case {
    std::string name;
    std::function<void()> leave;
  } cases[] = {
      {"logged out on the phone", [&] { ASSERT_TRUE(net().logoutFromPhone("two").has_value()); }},
      {"unlinked in the panel", [&] { fx->app().connections.unlink(account("two")); }},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx->clock.advance(17min);  // long connected: the time since start is no outage
    c.leave();
    ASSERT_TRUE(advanceUntil([&] { return account("two").status().state == "qr"; }, 15s));
    fx->clock.advance(1min);
    EXPECT_EQ(alerts("one").size(), before);
    fx->clock.advance(2min + 30s);
    auto sent = alerts("one");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(sent.back().starts_with("【掉线提醒】二号（8613800138002） 已断开 3 分钟"))
        << sent.back();
    // Linked again, it announces its return before the next way out.
    ASSERT_TRUE(net().scanQr("two").has_value());
    ASSERT_TRUE(advanceUntil([&] { return !alerted("two"); }, 2min));
    before = alerts("one").size();
  }
}

TEST_F(AlertsTest, AnUndeliverableAlertChangesNothingAndIsTriedAgain) {
  alertOn(true, 8613700000009);  // not a contact of the sender
  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  fx->clock.advance(4min);
  EXPECT_FALSE(alerted("two"));
  EXPECT_TRUE(fx->logs.contains("[店铺] 发送掉线提醒失败：8613700000009 不在这个号的通讯录里"));
  // The recipient saved later gets the alert at a later tick (one comes every
  // 20 s; the send itself waits on the clock for its typing pause).
  ASSERT_TRUE(net().saveContact(std::string(kPhone), "8613700000009", "新号").has_value());
  EXPECT_TRUE(advanceUntil([&] { return alerted("two"); }, 1min));
}

TEST_F(AlertsTest, TwoAccountsDownAreReportedByTheOneLeftOrNotAtAll) {
  alertOn(true, 8613900139000);
  net().cutNetwork("two");
  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected", "one"));
  ASSERT_TRUE(waitState("disconnected", "two"));
  fx->clock.advance(4min);
  EXPECT_TRUE(alerts("one").empty());  // nobody connected can tell
  reconnect("one");
  fx->clock.advance(1min);
  // "one" is back: it reports "two" and, sending for itself, nothing about
  // itself (it was never reported down).
  auto sent = alerts("one");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("【掉线提醒】二号（8613800138002） 已断开 ")) << sent[0];
}

TEST_F(AlertsTest, SwitchedOffOrWithoutRecipientNothingIsSent) {
  for (auto [enabled, notify] : {std::pair{false, 8613900139000}, std::pair{true, 0L}}) {
    alertOn(enabled, notify);
    net().cutNetwork("two");
    ASSERT_TRUE(waitState("disconnected", "two"));
    fx->clock.advance(4min);
    EXPECT_TRUE(alerts("one").empty());
    EXPECT_FALSE(alerted("two"));
    reconnect("two");
  }
}

TEST_F(AlertsTest, AnAlertGoesThroughASpentPrivateBudget) {
  alertOn(true, 8613900139000);
  ASSERT_TRUE(account("one").updateSettings([](const Settings& s) -> Result<Settings> {
    Settings next = s;
    next.sendBudget.privatePerHour = 1;
    return next;
  }));
  SendGovernor& governor = account("one").governor;
  ASSERT_TRUE(governor
                  .admit(SendPriority::Outreach, SendChannel::Private, account("one").sendBudget(),
                         fx->clock.now())
                  .go);
  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  fx->clock.advance(4min);
  EXPECT_EQ(alerts("one").size(), 1u);
  EXPECT_TRUE(alerted("two"));
}

TEST_F(AlertsTest, ARateRefusalPausesOutreachTellsTheOperatorOnceAndOutreachResumes) {
  alertOn(true, 8613900139000);
  account("one").governor.setLinkedAt(std::nullopt);  // no warm-up
  net().refuseSendsForRate("one", 2);
  ASSERT_TRUE(
      startBroadcastParts(account("one"), fx->app().runtime.tasks, {gid, gid}, {BcPart{"通知"}}));
  // The first group is refused with 429: outreach pauses five minutes.
  ASSERT_TRUE(advanceUntil([&] { return !account("one").status().broadcastTask->paused.empty(); },
                           1min, 250ms));
  const auto pausedUntil =
      account("one").governor.state(account("one").sendBudget(), fx->clock.now()).pausedUntil;
  ASSERT_TRUE(pausedUntil);
  auto task = account("one").status().broadcastTask.value();
  EXPECT_EQ(task.failed, 1);
  EXPECT_TRUE(task.paused.starts_with("WhatsApp 限制了发送频率，群发和提醒暂停到 ")) << task.paused;
  ASSERT_TRUE(advanceUntil([&] { return alerts("two").size() == 1; }, 1min, 250ms));
  EXPECT_EQ(alerts("two")[0], "【发送受限提醒】店铺（8613800138000）：" + task.paused);

  // A reply still goes out during the pause; refused again, it neither
  // lengthens the pause nor alerts a second time.
  auto reply = timed([&] {
    Deadline deadline = account("one").deadline(20s);
    return awaitSend(account("one"),
                     queueGroupMsg(account("one"), gid, "回复", deadline, SendPriority::Reply),
                     deadline);
  });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "WhatsApp 限制了本号的发送频率（rate-overlimit），请稍后再发");
  fx->clock.advance(1min);
  EXPECT_EQ(alerts("two").size(), 1u);

  ASSERT_TRUE(advanceUntil([&] { return account("one").status().broadcastTask->status == "done"; },
                           10min, 1s));
  task = account("one").status().broadcastTask.value();
  EXPECT_EQ(task.sent, 1);
  EXPECT_TRUE(task.paused.empty());
  auto messages = netLog("message", "one");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "通知");
  EXPECT_GE(fromUnixMs(messages.back().atMs), *pausedUntil);
  EXPECT_EQ(alerts("two").size(), 1u);
  EXPECT_EQ(account("one").governor.state(account("one").sendBudget(), fx->clock.now()).pauses, 1);
}

class LoneAlertsTest : public AlertsTest {
 protected:
  LoneAlertsTest() : AlertsTest({{"one", "店铺"}}) {}
};

TEST_F(LoneAlertsTest, ASingleAccountCannotReportItselfDown) {
  alertOn(true, 8613900139000);
  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected", "one"));
  fx->clock.advance(5min);
  EXPECT_FALSE(alerted("one"));
  reconnect("one");
  fx->clock.advance(1min);
  EXPECT_TRUE(alerts("one").empty());
  // Had it been reported, it would announce its own return.
  EXPECT_EQ(pickSender(fx->app().accounts, account("one"), true), &account("one"));
  EXPECT_EQ(pickSender(fx->app().accounts, account("one"), false), nullptr);
}

}  // namespace
}  // namespace bw::test
