// Broadcasts on the simulated network and the manual clock: groups in turn at
// the account's interval, the daily cap shared through the counters, failures
// that do not stop the run, cancelling during the pause, the start errors, and
// notices with a document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/directory.hpp"
#include "core/local_time.hpp"
#include "outreach/broadcast.hpp"
#include "support/sandbox.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

class BroadcastTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    for (const char* subject : {"二群", "三群"}) {
      wa::sim::GroupSpec desc;
      desc.subject = subject;
      desc.creator = kOwner;
      desc.members = {{std::string(kPhone), true, false}, {kMember, false, false}};
      std::string id = net().createGroup(desc).value();
      chats.push_back(id + "@g.us");
      gids.push_back(groupNumber(wa::makeJid(id, wa::kGroupServer)));
    }
    chats.insert(chats.begin(), chat());
    gids.insert(gids.begin(), gid);
    manage({gids[0], gids[1], gids[2], kNotJoined});
  }

  // A managed group number that names no group of the account.
  static constexpr std::int64_t kNotJoined = 4242;

  void configure(std::int64_t intervalSec, std::int64_t dailyCap) {
    auto updated = account().updateSettings([&](const Settings& s) -> Result<Settings> {
      Settings next = s;
      next.broadcast.intervalSec = intervalSec;
      next.broadcast.dailyCap = dailyCap;
      return next;
    });
    ASSERT_TRUE(updated.has_value());
  }
  Result<Task> start(const std::vector<std::int64_t>& groups, std::vector<BcPart> parts) {
    return startBroadcastParts(account(), fx->app().runtime.tasks, groups, std::move(parts));
  }
  static std::vector<BcPart> text(std::string message) { return {BcPart{std::move(message)}}; }
  std::optional<Task> task() { return account().status().broadcastTask; }
  bool finished() {
    auto t = task();
    return t && t->status != "running";
  }
  // Moves virtual time on until the broadcast has ended; returns the task.
  Task runToEnd() {
    EXPECT_TRUE(advanceUntil([&] { return finished(); }, 10min, 250ms));
    return task().value();
  }
  std::int64_t sentToday() { return account().stats().broadcastSent; }

  std::vector<std::string> chats;
  std::vector<std::int64_t> gids;
};

TEST_F(BroadcastTest, GroupsAreSentInTurnAtTheInterval) {
  configure(5, 30);  // the interval is at least 10 seconds
  auto started = start({gids[0], gids[1], gids[2], kNotJoined}, text("今晚八点开播"));
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->total, 4);
  EXPECT_EQ(started->id, started->startedAt);

  Task done = runToEnd();
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.sent, 3);
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.current, 0);
  EXPECT_GE(done.finishedAt, done.startedAt + 30'000);
  ASSERT_EQ(done.results.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done.results[i].gid, gids[i]);
    EXPECT_TRUE(done.results[i].ok);
  }
  // A group the account is not in fails and is counted, the others still go out.
  EXPECT_EQ(done.results[3].gid, kNotJoined);
  EXPECT_FALSE(done.results[3].ok);
  EXPECT_EQ(done.results[3].err, "这个号不在该群里（或群列表还没加载好）");

  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].chat, chats[i]);
    EXPECT_EQ(messages[i].text, "今晚八点开播");
  }
  for (std::size_t i = 1; i < 3; ++i) {
    // The pause (10 to 12 seconds: the minimum, varied upwards only), then the
    // typing indicator's 0.4 to 1.3 seconds. Virtual time moves in 250 ms
    // steps, and a step can end while the sender still waits for the network's
    // answer, before its next pause has begun: allow one step.
    EXPECT_GE(messages[i].atMs - messages[i - 1].atMs, 10'400);
    EXPECT_LT(messages[i].atMs - messages[i - 1].atMs, 13'300 + 250);
  }
  EXPECT_EQ(sentToday(), 3);
  EXPECT_EQ(account().status().broadcastSentToday, 3);
  EXPECT_TRUE(fx->logs.contains("群通知开始：4 个群，间隔 10s"));
  EXPECT_TRUE(fx->logs.contains(fmt::format("群通知发送到 {} 失败：这个号不在该群里", kNotJoined)));
  EXPECT_TRUE(fx->logs.contains("群通知结束：成功 3，失败 1，跳过 0"));
}

TEST_F(BroadcastTest, TheDailyCapSkipsWhatIsLeft) {
  // The day's counter only grows from case to case.
  struct Case {
    std::int64_t cap, alreadySent;
    std::int64_t sent, skipped;
  } cases[] = {
      {2, 1, 1, 2},      // one more fits, two are skipped
      {0, 0, 0, 3},      // no cap left at all
      {500, 200, 0, 3},  // a cap above 200 acts as 200
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("cap {} after {}", c.cap, c.alreadySent));
    configure(10, c.cap);
    while (sentToday() < c.alreadySent) account().count(&Stats::broadcastSent);
    const std::size_t before = netLog("message").size();
    ASSERT_TRUE(start({gids[0], gids[1], gids[2]}, text("通知")));
    Task done = runToEnd();
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.sent, c.sent);
    EXPECT_EQ(done.skipped, c.skipped);
    EXPECT_EQ(netLog("message").size() - before, static_cast<std::size_t>(c.sent));
    ASSERT_EQ(done.results.size(), 3u);
    EXPECT_EQ(done.results.back().err, "已达今日上限");
    EXPECT_TRUE(fx->logs.contains(fmt::format("已达今日群通知上限（{}），剩余 {} 个群未发送",
                                              std::min<std::int64_t>(c.cap, 200), c.skipped)));
  }
}

TEST_F(BroadcastTest, ASpentBudgetPausesTheRunUntilTheNextHour) {
  TzGuard tz{"UTC0"};
  account().governor.setLinkedAt(std::nullopt);  // no warm-up
  configure(10, 30);
  ASSERT_TRUE(account().updateSettings([](const Settings& s) -> Result<Settings> {
    Settings next = s;
    next.sendBudget.groupPerHour = 2;
    return next;
  }));
  ASSERT_TRUE(start({gids[0], gids[1], gids[2]}, text("通知")));
  ASSERT_TRUE(advanceUntil([&] { return !task()->paused.empty(); }, 2min, 250ms));
  const SysTime nextHour = std::chrono::ceil<std::chrono::hours>(fx->clock.now());
  EXPECT_EQ(task()->paused,
            fmt::format("本小时群消息额度（2 条）已用完，{:02}:00 恢复", localTime(nextHour).hour));
  EXPECT_EQ(task()->status, "running");
  EXPECT_EQ(netLog("message").size(), 2u);

  // Nothing more goes out within the hour; at its end the run goes on.
  fx->clock.jumpWall(nextHour - 1s - fx->clock.now());
  ASSERT_FALSE(advanceUntil([&] { return finished(); }, 900ms, 100ms));
  EXPECT_EQ(netLog("message").size(), 2u);
  ASSERT_TRUE(advanceUntil([&] { return finished(); }, 1min, 250ms));
  Task done = task().value();
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.sent, 3);
  EXPECT_TRUE(done.paused.empty());
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_GE(messages[2].atMs, unixMs(nextHour));
  EXPECT_LT(messages[2].atMs, unixMs(nextHour + 30s));
  EXPECT_TRUE(fx->logs.contains("群通知暂停：本小时群消息额度（2 条）已用完"));
  EXPECT_TRUE(fx->logs.contains("群通知继续发送"));
}

TEST_F(BroadcastTest, CancelEndsThePauseAndSendsNoMore) {
  configure(60, 30);
  ASSERT_TRUE(start({gids[0], gids[1], gids[2]}, text("通知")));
  ASSERT_TRUE(advanceUntil([&] { return task()->sent == 1; }, 1min, 250ms));
  fx->clock.advance(5s);
  cancelBroadcast(account());
  auto took = advanceUntil([&] { return finished(); }, 1min, 100ms);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 600ms);
  Task done = task().value();
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.results.size(), 1u);
  EXPECT_EQ(done.skipped, 0);
  EXPECT_EQ(netLog("message").size(), 1u);

  // A cancel with nothing running changes nothing.
  cancelBroadcast(account());
  EXPECT_EQ(task()->status, "cancelled");
}

TEST_F(BroadcastTest, StartErrors) {
  configure(60, 30);
  ASSERT_TRUE(start({gids[0], gids[1]}, text("通知")));
  auto busy = start({gids[2]}, text("再来"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "该账号已有群通知任务在运行");
  cancelBroadcast(account());
  runToEnd();

  auto unmanaged = start({gids[0], 5, 7}, text("通知"));
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().text, "只能发送到已托管的群：5, 7");
  EXPECT_EQ(task()->status, "cancelled");  // the last task stays
}

TEST_F(BroadcastTest, ADocumentFollowsItsTextASecondLater) {
  TempDir dir;
  writeText(dir.path() / "price.pdf", "%PDF-1.7 price list");
  ASSERT_TRUE(start({gids[0]}, {BcPart{"请查收价目表"},
                                BcPart{{}, (dir.path() / "price.pdf").string(), "价目表.pdf"}}));
  Task done = runToEnd();
  EXPECT_EQ(done.sent, 1);
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "请查收价目表");
  EXPECT_EQ(messages[1].media, "document");
  EXPECT_EQ(messages[1].fileName, "价目表.pdf");
  EXPECT_EQ(messages[1].mime, "application/pdf");
  // The second part waits a second; the send gate opened during the typing pause.
  EXPECT_GE(messages[1].atMs - messages[0].atMs, 1000);
}

TEST_F(BroadcastTest, ADocumentThatIsNoRegularFileIsNotSent) {
  TempDir dir;
  writeText(dir.path() / "config.json", R"({"panel":{"password":"secret"}})");
  std::filesystem::create_symlink(dir.path() / "config.json", dir.path() / "link.pdf");
  makeFifo(dir.path() / "pipe.pdf");
  for (const char* name : {"link.pdf", "pipe.pdf"}) {
    SCOPED_TRACE(name);
    const std::size_t before = netLog("message").size();
    ASSERT_TRUE(
        start({gids[0]}, {BcPart{"请查收"}, BcPart{{}, (dir.path() / name).string(), name}}));
    Task done = runToEnd();
    EXPECT_EQ(done.failed, 1);
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_NE(done.results[0].err.find("not a regular file"), std::string::npos)
        << done.results[0].err;
    for (std::size_t i = before; i < netLog("message").size(); ++i) {
      EXPECT_NE(netLog("message")[i].media, "document");
    }
  }
}

}  // namespace
}  // namespace bw::test
