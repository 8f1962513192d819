#include "account/account.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/mutex.hpp"
#include "settings/patch.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::writeText;

class AccountTest : public ::testing::Test {
 protected:
  std::unique_ptr<Account> make(std::string name = "Shop") {
    return std::make_unique<Account>(AccountEnv{.clock = clock,
                                                .log = log,
                                                .runtime = runtime,
                                                .dataDir = dir.path(),
                                                .publishStatus =
                                                    [this](const AccountStatus& s) {
                                                      MutexLock g(mu);
                                                      published.push_back(encodeJson(s));
                                                    }},
                                     "shop", std::move(name));
  }

  test::TzGuard tz{"UTC0"};
  TempDir dir;
  ManualClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 7) + 10h};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  Runtime runtime{clock};
  Mutex mu;
  std::vector<std::string> published;
};

TEST_F(AccountTest, StartsWithDefaultsWhenSettingsAreCorrupt) {
  writeText(dir / "settings-shop.json", "{not json");
  auto account = make();
  EXPECT_EQ(account->getSettings()->broadcast.dailyCap, 30);
  auto lines = logs.lines();
  // Stops the test here when the line is missing, since lines[0] is read below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Shop] 设置文件损坏，已使用默认设置："), std::string::npos) << lines[0];
  // Moved aside, so the next save cannot overwrite what the operator had.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings-shop.json"));
  auto at = lines[0].find("原文件已另存为 ");
  ASSERT_NE(at, std::string::npos) << lines[0];
  std::string copy = lines[0].substr(at + std::string_view("原文件已另存为 ").size());
  // The file name runs to the end of the line. Without a newline, find() gives npos and the rest
  // is kept whole.
  copy = copy.substr(0, copy.find('\n'));
  EXPECT_TRUE(copy.starts_with("settings-shop.json.corrupt-")) << copy;
  EXPECT_EQ(test::readText(dir / copy), "{not json");
}

// The id stands in for an empty name, both in the account itself and in its status.
TEST_F(AccountTest, ShowsTheIdWhenTheNameIsEmpty) {
  auto account = make("");
  EXPECT_EQ(account->name, "shop");
  EXPECT_EQ(account->status().name, "shop");
}

TEST_F(AccountTest, StatusHasTheFixedShape) {
  auto account = make();
  EXPECT_EQ(encodeJson(account->status()),
            R"({"id":"shop","name":"Shop","connected":false,"selfId":0,"nickname":"",)"
            R"("state":"","qr":false,"managedCount":0,"broadcastSentToday":0,)"
            R"("broadcastTask":null})");
  {
    MutexLock g(account->mu);
    account->wa.qr = "2@abc";
    account->wa.pairCode = "ABCD-EFGH";
    account->task = std::make_shared<Task>(Task{.id = 5, .status = "running", .total = 2});
  }
  account->setState(kStateQR, "扫码吧");
  auto json = toJson(account->status());
  EXPECT_EQ(json["qr"], true);
  EXPECT_EQ(json["pairCode"], "ABCD-EFGH");
  EXPECT_EQ(json["note"], "扫码吧");
  EXPECT_EQ(json["broadcastTask"]["status"], "running");
  EXPECT_FALSE(json["broadcastTask"].contains("finishedAt"));
  MutexLock g(mu);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("state":"qr")"), std::string::npos);
}

TEST_F(AccountTest, StatusCarriesACopyOfTheTask) {
  auto account = make();
  {
    MutexLock g(account->mu);
    account->task = std::make_shared<Task>(Task{.id = 1, .status = "running", .total = 3});
  }
  AccountStatus before = account->status();
  {
    MutexLock g(account->mu);
    account->task->sent = 2;
    account->task->results.push_back({.gid = 9, .ok = true, .err = ""});
  }
  EXPECT_EQ(before.broadcastTask->sent, 0);
  EXPECT_TRUE(before.broadcastTask->results.empty());
}

TEST_F(AccountTest, CountersRollOverAtTheFirstCountOfADay) {
  // The file is from the day before the clock's, so its 7 and 40 must read as zero even before
  // anything is counted.
  writeText(dir / "stats-shop.json", R"({"date":"2026-03-06","broadcastSent":7,"dmSent":40})");
  auto account = make();
  EXPECT_EQ(account->status().broadcastSentToday, 0);
  EXPECT_EQ(account->stats().dmSent, 0);
  // The first count of the day starts from zero, giving 1 and not 41. It resets the other counter
  // as well, so the broadcast count below gives 1 and not 8.
  EXPECT_EQ(account->count(&Stats::dmSent), 1);
  EXPECT_EQ(account->count(&Stats::broadcastSent), 1);
  EXPECT_EQ(account->status().broadcastSentToday, 1);
  // The file already holds the new day and both counts, with no separate save.
  auto stored = parseJson(test::readText(dir / "stats-shop.json"));
  EXPECT_EQ(dumpJson(*stored), R"({"date":"2026-03-07","broadcastSent":1,"dmSent":1})");
  clock.advance(24h);
  // A new day shows zero at once, before any count has rewritten the stats.
  EXPECT_EQ(account->status().broadcastSentToday, 0);
  EXPECT_EQ(account->count(&Stats::broadcastSent), 1);
}

TEST_F(AccountTest, KeptStatusTextFollowsEveryChange) {
  writeText(dir / "stats-shop.json", R"({"date":"2026-03-07","broadcastSent":3})");
  auto account = make();
  auto other = make("Other");
  Account::StatusJson kept;
  // Written as the panel writes it: escaped for a page, inside a list.
  auto inList = [](const std::function<void(JsonWriter&)>& write) {
    std::string out;
    JsonWriter w(out, /*escapeHtml=*/true);
    w.beginArray();
    write(w);
    w.endArray();
    return out;
  };
  auto written = [&](const Account& a) {
    return inList([&](JsonWriter& w) { a.writeStatus(w, kept); });
  };
  auto fresh = [&](const Account& a) {
    return inList([&](JsonWriter& w) { writeJson(w, a.status()); });
  };
  EXPECT_EQ(written(*account), fresh(*account));
  EXPECT_NE(written(*account).find(R"("broadcastSentToday":3)"), std::string::npos);

  using Change = std::function<void(Account&)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"state", [](Account& a) { a.setState(kStateQR, "<扫码>"); }},
      {"under the lock",
       [](Account& a) {
         MutexLock g(a.mu);
         a.nickname = "新名字";
         a.connected = true;
       }},
      {"task",
       [](Account& a) {
         MutexLock g(a.mu);
         a.task = std::make_shared<Task>(Task{.id = 1, .status = "running", .total = 3});
       }},
      {"task progress",
       [](Account& a) {
         MutexLock g(a.mu);
         ++a.task->sent;
       }},
      {"settings",
       [](Account& a) {
         Settings s = *a.getSettings();
         s.managedGroups = {11, 12};
         ASSERT_TRUE(a.setSettings(s));
       }},
      {"count", [](Account& a) { a.count(&Stats::broadcastSent); }},
  };
  for (const auto& [what, change] : changes) {
    std::string before = written(*account);
    change(*account);
    EXPECT_NE(written(*account), before) << what;
    EXPECT_EQ(written(*account), fresh(*account)) << what;
  }
  // Text kept for one account is not taken for another.
  EXPECT_EQ(written(*other), fresh(*other));
  EXPECT_NE(written(*other).find(R"("name":"Other")"), std::string::npos);
  // The next day the count is 0, though nothing took the lock.
  EXPECT_NE(written(*account).find(R"("broadcastSentToday":4)"), std::string::npos);
  clock.advance(24h);
  EXPECT_NE(written(*account).find(R"("broadcastSentToday":0)"), std::string::npos);
  // Kept text escaped for a page is not written where the escaping differs.
  std::string plain;
  JsonWriter w(plain);
  account->writeStatus(w, kept);
  EXPECT_EQ(plain, encodeJson(account->status()));
  EXPECT_NE(plain.find("<扫码>"), std::string::npos);
}

TEST_F(AccountTest, TheLinkDateStartsTheWarmUpAndOutlivesTheProcess) {
  {
    // Linked before link dates were kept: established.
    auto account = make();
    EXPECT_EQ(account->governor.linkedAt(), std::nullopt);
    EXPECT_EQ(account->governor.state(account->sendBudget(), clock.now()).warmUpDay, 0);
    account->noteLinked();
    EXPECT_EQ(account->governor.state(account->sendBudget(), clock.now()).warmUpDay, 1);
  }
  clock.advance(3 * 24h);
  auto again = make();
  EXPECT_EQ(again->governor.linkedAt(), clock.now() - 3 * 24h);
  EXPECT_EQ(again->governor.state(again->sendBudget(), clock.now()).warmUpDay, 4);

  writeText(dir / "linked-shop.json", "{damaged");
  EXPECT_EQ(make()->governor.linkedAt(), std::nullopt);
}

TEST_F(AccountTest, DamagedStatsKeepWhatDecoded) {
  // The date is the clock's own day, so the zero for `dmSent` comes from its wrong type and not
  // from a rollover. The valid 4 beside it must survive.
  writeText(dir / "stats-shop.json", R"({"date":"2026-03-07","broadcastSent":4,"dmSent":"x"})");
  auto account = make();
  EXPECT_EQ(account->stats().broadcastSent, 4);
  EXPECT_EQ(account->stats().dmSent, 0);
}

TEST_F(AccountTest, UpdateSettingsSavesPublishesAndKeepsTheOldOnFailure) {
  auto account = make();
  auto patch = [&](std::string_view body) {
    return account->updateSettings(
        [&](const Settings& current) { return applySettingsPatch(current, body, clock.now()); });
  };
  auto saved = patch(R"({"managedGroups":[11,12]})");
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(account->status().managedCount, 2);
  EXPECT_TRUE(std::filesystem::exists(dir / "settings-shop.json"));
  {
    MutexLock g(mu);
    EXPECT_EQ(published.size(), 1u);
  }
  // An unknown key alone saves the same settings again and publishes.
  ASSERT_TRUE(patch(R"({"nothing":1})"));
  EXPECT_EQ(account->getSettings()->managedGroups, (NumberList{11, 12}));
  {
    MutexLock g(mu);
    EXPECT_EQ(published.size(), 2u);
  }
  // A change that fails validation changes nothing.
  auto refused = patch(R"({"schedules":[{"time":"8:00","message":"x"}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "定时任务时间格式应为 HH:MM：\"8:00\"");
  // A settings file that cannot be written keeps the old snapshot.
  std::filesystem::remove(dir / "settings-shop.json");
  std::filesystem::create_directory(dir / "settings-shop.json");
  auto unwritable = patch(R"({"managedGroups":[13]})");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(account->getSettings()->managedGroups, (NumberList{11, 12}));
}

TEST_F(AccountTest, ConcurrentChangesLoseNothingAndSnapshotsStayWhole) {
  // Writers each add their own numbers to two lists in one change; readers check
  // that every snapshot they see has both lists equal, i.e. never half a change.
  auto account = make();
  constexpr int kWriters = 6, kChanges = 15;
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Reads without pause until the writers are done. Both lists start out equal and each change
      // adds the same number to both, so any difference means a reader saw part of a change.
      while (!stop) {
        auto s = account->getSettings();
        if (s->managedGroups != s->whitelist) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        auto saved = account->updateSettings([&](const Settings& current) -> Result<Settings> {
          Settings next = current;
          // Gives each change its own number: writer 0 adds 1000 to 1014, writer 5 adds 6000 to
          // 6014.
          std::int64_t n = 1000 * (w + 1) + i;
          // Builds on the `current` passed in. If two writers were handed the same one, the later
          // save would drop the other's number and the final list would come out short.
          next.managedGroups.push_back(n);
          next.whitelist.push_back(n);
          return next;
        });
        // Leaves only this writer's function on failure; the other threads run on and are still
        // joined.
        ASSERT_TRUE(saved);
      }
    });
  }
  // The writers are joined before `stop` is set, so the readers watch through the very last
  // change.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  auto final = account->getSettings();
  // 6 writers with 15 changes each make 90 entries.
  EXPECT_EQ(final->managedGroups.size(), static_cast<std::size_t>(kWriters * kChanges));
  Settings reloaded = defaultSettings();
  ASSERT_TRUE(decodeJson(test::readText(dir / "settings-shop.json"), reloaded));
  // Compares order as well as content: the file must hold the last snapshot, not one that an
  // earlier change wrote late.
  EXPECT_EQ(reloaded.managedGroups, final->managedGroups);
}

}  // namespace
}  // namespace bw
