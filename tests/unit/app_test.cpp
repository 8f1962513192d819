// The App's background work and its end: the media cleaner and the activity
// flusher on their timers, an orderly end with work of every kind in flight,
// and timing that jumps of the wall clock do not disturb.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/private.hpp"
#include "actions/send.hpp"
#include "core/json.hpp"
#include "outreach/broadcast.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Files are written before startApp(), because the cleaner's first pass runs at the start and has
// to find them there.
class AppBackgroundTest : public LinkFixture {
 protected:
  // Ages the file against the fixture's manual clock, not the machine's, so the cleaner sees the
  // same age however long the test really takes. The clock's system time is converted to file time
  // because last_write_time takes a file_clock value.
  fs::path mediaFile(const std::string& name, Duration age) {
    fs::path dir = fx->dataDir / "media";
    fs::create_directories(dir);
    writeText(dir / name, "x");
    fs::last_write_time(dir / name, std::chrono::file_clock::from_sys(fx->clock.now() - age));
    return dir / name;
  }
};

// The two ages sit on either side of the limit: 8 days is removed by the first pass, while 7 days
// less 5 hours survives it and is 7 days and 1 hour old at the second.
TEST_F(AppBackgroundTest, TheMediaCleanerRunsAtStartThenEverySixHours) {
  fs::path expired = mediaFile("expired1.png", 8 * 24h);
  fs::path later = mediaFile("later001.png", 7 * 24h - 5h);  // expires within 6 hours
  startApp();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(expired); }));
  EXPECT_TRUE(fs::exists(later));
  // By now the file is 7 days and 1 hour old, less a second, so its age alone would condemn it.
  // That it still exists shows that nothing is deleted between two passes.
  fx->clock.advance(6h - 1s);
  EXPECT_TRUE(fs::exists(later));
  fx->clock.advance(1s);
  EXPECT_FALSE(fs::exists(later));
}

// The count of 2 at the end shows that the second write holds the day's running total, not just
// the message added since the first. The date key follows from the fixture's clock.
TEST_F(AppBackgroundTest, ActivityIsWrittenEveryMinute) {
  startApp();
  const fs::path file = fx->dataDir / "activity-one.json";
  account().act.addMsg(1, 2, "x");
  fx->clock.advance(59s);
  EXPECT_FALSE(fs::exists(file));
  fx->clock.advance(1s);
  ASSERT_TRUE(fs::exists(file));
  account().act.addMsg(1, 2, "x");
  fx->clock.advance(60s);
  auto written = parseJson(readText(file));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["days"]["2026-03-08"]["1"]["msgs"], 2);
}

TEST_F(AppBackgroundTest, OpenStatusStreamsArePingedEvery25Seconds) {
  startApp();
  auto page = fx->app().hub.subscribe();
  // A line that starts with a colon is a comment in an event stream: it keeps the connection busy,
  // and the browser raises no event for it.
  auto pinged = [&] {
    return std::ranges::any_of(page->take(nullptr),
                               [](const auto& m) { return *m == ": ping\n\n"; });
  };
  fx->clock.advance(24s);
  EXPECT_FALSE(pinged());
  fx->clock.advance(1s);
  EXPECT_TRUE(waitFor(pinged));
}

// Work of one kind left running when the App goes.
struct InFlight {
  // Becomes the suffix of the test's name, so it may hold only letters and digits and must differ
  // from the other entries.
  const char* name;
  // Brings the work to the point where it waits, then returns. An ASSERT that fails in here leaves
  // just this function, and the test body still goes on to stop the App.
  std::function<void(class ShutdownTest&)> start;
};

// Messages the account sent to the scene's group so far.
std::size_t groupMessages(const std::vector<wa::sim::NetLogEntry>& log, const std::string& chat) {
  std::size_t n = 0;
  // Filtering by chat keeps private messages, which are in the same log, out of the count.
  for (const auto& e : log) n += e.chat == chat ? 1 : 0;
  return n;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const InFlight& c, std::ostream* os) { *os << c.name; }

// The using-declarations make the fixture's members public here, because the functions in
// kInFlight are lambdas outside the class and reach them through a reference.
class ShutdownTest : public SceneFixture, public ::testing::WithParamInterface<InFlight> {
 public:
  using SceneFixture::account;
  using SceneFixture::advanceUntil;
  using SceneFixture::gid;
  using SceneFixture::kHidden;
  using SceneFixture::kMember;
  using SceneFixture::kPhone;
  using SceneFixture::kStranger;
  using SceneFixture::net;
  using SceneFixture::qrOf;
  using SceneFixture::waitTimer;

  App& app() { return fx->app(); }
  ManualClock& manualClock() { return fx->clock; }
  std::size_t sentToGroup() { return groupMessages(netLog("message"), chat()); }
  // An API call left waiting; it must end once the App is gone.
  void callInBackground(std::string method, std::string path, std::string body = {}) {
    // The strings are captured by value, since the parameters are gone once this returns. A future
    // from std::async blocks in its destructor until its call ends, so a call that never ended
    // would hang the test.
    calls.push_back(std::async(
        std::launch::async, [this, method, path, body] { return fx->call(method, path, body); }));
  }
  void sendSettings(std::int64_t intervalSec) {
    auto updated = account().updateSettings([&](const Settings& s) -> Result<Settings> {
      Settings next = s;
      next.broadcast.intervalSec = intervalSec;
      next.broadcast.dailyCap = 50;
      return next;
    });
    ASSERT_TRUE(updated.has_value());
  }

  std::vector<std::future<HttpReply>> calls;
  std::vector<Future<Result<void>>> results;
};

// Each entry ends by waiting for a sign that its work is really under way, such as a named wait on
// the manual clock. Without that, stop() could run before the work began and the test would prove
// nothing.
const InFlight kInFlight[] = {
    {"SendsWaitingAtTheGate",
     [](ShutdownTest& t) {
       for (int i = 0; i < 5; ++i) {
         t.results.push_back(queueGroupMsg(t.account(), t.gid, fmt::format("第{}条", i),
                                           Deadline(t.app().clock, 60s, t.app().runtime.token()),
                                           SendPriority::Reply));
       }
       ASSERT_TRUE(t.manualClock().waitForWait("pause"));
       EXPECT_GT(t.account().sendGate.waiting(), 0u);
     }},
    {"APrivateMessageInItsGap",
     [](ShutdownTest& t) {
       ASSERT_TRUE(
           t.net()
               .saveContact(std::string(ShutdownTest::kPhone), ShutdownTest::kMember, "小明")
               .has_value());
       t.results.push_back(queuePrivate(t.account(), std::stoll(ShutdownTest::kMember), "一",
                                        SendPriority::Outreach));
       t.results.push_back(queuePrivate(t.account(), std::stoll(ShutdownTest::kMember), "二",
                                        SendPriority::Outreach));
       t.waitTimer("private message gap");
     }},
    {"ABroadcastInItsInterval",
     [](ShutdownTest& t) {
       // With 600 s between groups, the 10 s allowed below cannot reach the second send. Naming
       // the same group twice gives the broadcast something left to wait for.
       t.sendSettings(600);
       auto started = startBroadcastParts(t.account(), t.app().runtime.tasks, {t.gid, t.gid},
                                          {BcPart{.msg = "通知"}});
       ASSERT_TRUE(started.has_value()) << started.error().text;
       ASSERT_TRUE(t.advanceUntil([&] { return t.sentToGroup() == 1; }, 10s));
       ASSERT_TRUE(t.manualClock().waitForWait("broadcast interval"));
     }},
    {"AKickBatch",
     [](ShutdownTest& t) {
       t.callInBackground(
           "POST", fmt::format("/api/a/one/groups/{}/batch", t.gid),
           fmt::format(R"({{"action":"kick","user_ids":[{},{},{}]}})", ShutdownTest::kMember,
                       ShutdownTest::kHidden, ShutdownTest::kStranger));
       // The first removal waits its short pause.
       ASSERT_TRUE(t.manualClock().waitForWait("pause"));
     }},
    {"ASlowWhatsAppRequest",
     [](ShutdownTest& t) {
       // The hour is counted on the manual clock, which is not advanced afterwards, so the request
       // is still unanswered when the App stops.
       t.net().setSlow("one", 1h, "groupInfo");
       t.callInBackground("GET", fmt::format("/api/a/one/groups/{}/members", t.gid));
       ASSERT_TRUE(t.manualClock().waitForWait("slow answer"));
     }},
    {"Pairing",
     [](ShutdownTest& t) {
       ASSERT_TRUE(t.net().logoutFromPhone("one").has_value());
       ASSERT_TRUE(t.advanceUntil([&] { return !t.qrOf().empty(); }, 15s));
     }},
};

TEST_P(ShutdownTest, TheAppIsGoneWithinTwoSecondsWhateverIsInFlight) {
  GetParam().start(*this);
  // Measured on the machine's own clock: the manual one moves only when told to and would show no
  // delay.
  auto before = std::chrono::steady_clock::now();
  fx->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (auto& call : calls) EXPECT_EQ(call.wait_for(2s), std::future_status::ready);
  // What was waiting to be sent is answered, not left hanging.
  for (auto& result : results) {
    // The deadline is the present moment, so a result passes just when its answer is already
    // there.
    auto got = result.wait(fx->clock, fx->clock.steadyNow(), {});
    ASSERT_TRUE(got.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(InFlight, ShutdownTest, ::testing::ValuesIn(kInFlight),
                         [](const auto& info) { return std::string(info.param.name); });

class WallClockTest : public SceneFixture {
 protected:
  // Pins the local zone to UTC, so that where a day ends does not depend on the machine.
  TzGuard tz{"UTC0"};
};

TEST_F(WallClockTest, JumpsNeitherStallIntervalsNorRollDailyCountersOverTwice) {
  ASSERT_TRUE(net().saveContact(std::string(kPhone), kMember, "小明").has_value());
  const std::int64_t member = std::stoll(kMember);
  auto dm = [&] {
    return timed([&] { return sendPrivate(account(), member, "你好", SendPriority::Outreach); });
  };

  ASSERT_TRUE(dm().has_value());
  fx->clock.jumpWall(-1h);  // the same day still
  ASSERT_TRUE(dm().has_value());
  EXPECT_EQ(account().stats().dmSent, 2);
  // After the hour back, this lands 23 hours ahead of the unjumped time. The counter reads 0
  // before anything is sent on the new day.
  fx->clock.jumpWall(24h);  // the next day
  EXPECT_EQ(account().stats().dmSent, 0);
  ASSERT_TRUE(dm().has_value());
  // Two sends must give 2: a second rollover between them would leave 1.
  ASSERT_TRUE(dm().has_value());
  EXPECT_EQ(account().stats().dmSent, 2);

  // A broadcast's pause between groups runs on the steady clock.
  auto updated = account().updateSettings([&](const Settings& s) -> Result<Settings> {
    Settings next = s;
    next.broadcast.intervalSec = 10;
    next.broadcast.dailyCap = 50;
    return next;
  });
  ASSERT_TRUE(updated.has_value());
  auto started =
      startBroadcastParts(account(), fx->app().runtime.tasks, {gid, gid}, {BcPart{.msg = "通知"}});
  ASSERT_TRUE(started.has_value());
  auto sent = [&] { return groupMessages(netLog("message"), chat()); };
  ASSERT_TRUE(advanceUntil([&] { return sent() == 1; }, 10s));
  ASSERT_TRUE(fx->clock.waitForWait("broadcast interval"));
  // The jump comes while the broadcast is in its pause. A pause measured by the wall clock would
  // last about an hour longer and miss the 20 s limit below.
  fx->clock.jumpWall(-1h);
  auto took = advanceUntil([&] { return sent() == 2; }, 20s);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, 14s);  // 10 to 12 s (the jitter), and the typing pause
}

}  // namespace
}  // namespace bw::test
