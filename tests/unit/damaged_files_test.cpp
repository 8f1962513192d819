// Start-up over data files left from before: each damaged one is moved aside
// under a time stamp before the defaults replace it, the log line names the copy,
// temporary files an interrupted write left behind are swept, and what was made
// readable by others (the session database above all) is made private.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/leads.hpp"
#include "core/files.hpp"
#include "support/app_fixture.hpp"
#include "support/sandbox.hpp"

namespace bw::test {
namespace {

namespace fs = std::filesystem;

// The kept copies of `name` in `dir`.
std::vector<fs::path> copiesOf(const fs::path& dir, std::string_view name) {
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The full marker is part of the match, so the live file itself is not counted as a copy.
    if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-")) {
      copies.push_back(e.path());
    }
  }
  return copies;
}

TEST(DamagedFiles, EachIsKeptAsideAndNamedInTheLog) {
  struct Case {
    std::string_view file;
    std::string damage;
    std::string_view logged;
  } cases[] = {
      {"settings-one.json", R"({"rules":[{"keywords":["x"]}],"welcome":1e400})", "设置文件损坏"},
      {"global.json", R"({"blacklist":)" + std::string(100'000, '['), "global.json 损坏"},
      {"library.json", "[{\"id\":\"a\",", "library.json 损坏"},
      {"activity-one.json", R"({"since":1,"days":1e999})", "活跃度统计文件损坏"},
      {"leads-one.json", "[{\"time\":", "商机记录文件损坏"},
      {"simnet.json", "{\"phones\":[}", "模拟网络数据损坏"},
      {"stats-one.json", R"({"date":"2026-03-08","broadcastSent":"many"})", "每日计数文件损坏"},
      {"moderation-one.db", "not a database, " + std::string(5000, 'x'), "处理记录数据库损坏"},
  };
  // The copies are stamped in local time, as the log lines are: the fixture's
  // 2026-03-08 20:00 UTC is 04:00 the next day here.
  TzGuard tz("CST-8");
  AppFixture fx(std::vector<AccountDef>{{"one", "店铺"}});
  fx.simulate = true;
  fs::create_directories(fx.dataDir);
  for (const auto& c : cases) writeText(fx.dataDir / c.file, c.damage);

  App& app = fx.start();
  (void)app.leads->leadsOf("one");              // the lead file is read when first needed
  (void)app.moderation.find("one")->query({});  // the moderation log is opened likewise

  for (const auto& c : cases) {
    auto copies = copiesOf(fx.dataDir, c.file);
    ASSERT_EQ(copies.size(), 1u) << c.file;
    EXPECT_EQ(readText(copies[0]), c.damage) << c.file;
    const std::string copyName = copies[0].filename().string();
    EXPECT_EQ(copyName, fmt::format("{}.corrupt-20260309-040000", c.file));
    bool named = false;
    for (const auto& line : fx.logs.lines()) {
      named = named || (line.find(c.logged) != std::string::npos &&
                        line.find("原文件已另存为 " + copyName) != std::string::npos);
    }
    EXPECT_TRUE(named) << c.file;
  }
  // The program keeps serving the operator with the defaults.
  EXPECT_EQ(fx.call("GET", "/api/accounts").status, 200);
}

TEST(DamagedFiles, OnlyTheNewestCopiesOfAFileAreKept) {
  AppFixture fx(std::vector<AccountDef>{{"one", ""}});
  fs::create_directories(fx.dataDir);
  // Two rounds more than are kept, so the copies of rounds 0 and 1 must go and the oldest one left
  // is from round 2.
  for (std::size_t round = 0; round < kDamagedCopiesKept + 2; ++round) {
    writeText(fx.dataDir / "global.json", fmt::format("{{ damaged {}", round));
    fx.start();
    fx.stop();
    // Gives each round's copy its own time stamp.
    fx.clock.advance(std::chrono::seconds(1));
  }
  auto copies = copiesOf(fx.dataDir, "global.json");
  ASSERT_EQ(copies.size(), kDamagedCopiesKept);
  // The names differ only in the time stamp, so sorting them puts the oldest copy first.
  std::ranges::sort(copies);
  EXPECT_EQ(readText(copies.front()), "{ damaged 2");
  EXPECT_EQ(readText(copies.back()), fmt::format("{{ damaged {}", kDamagedCopiesKept + 1));
}

TEST(DamagedFiles, TemporaryFilesOfAnInterruptedWriteAreSweptAtStart) {
  AppFixture fx(std::vector<AccountDef>{{"one", ""}});
  // The sweep covers the data folder and these two folders in it; each gets one leftover and one
  // ordinary file, which must stay.
  const fs::path folders[] = {fx.dataDir, fx.dataDir / "media", fx.dataDir / "library"};
  for (const auto& dir : folders) {
    fs::create_directories(dir);
    writeText(dir / "global.json.Ab3xY9.tmp", "half");
    writeText(dir / "kept.png", "png");
  }
  // A folder whose name ends in .tmp is not a leftover of a write and must survive the sweep.
  fs::create_directories(fx.dataDir / "folder.tmp");
  fx.start();
  for (const auto& dir : folders) {
    EXPECT_FALSE(fs::exists(dir / "global.json.Ab3xY9.tmp")) << dir;
    EXPECT_TRUE(fs::exists(dir / "kept.png")) << dir;
  }
  EXPECT_TRUE(fs::is_directory(fx.dataDir / "folder.tmp"));
}

TEST(DamagedFiles, WhatOthersCouldReadIsMadePrivateAtStart) {
  UmaskGuard umask(022);
  AppFixture fx(std::vector<AccountDef>{{"one", ""}});
  fs::create_directories(fx.dataDir / "library");
  for (const char* name : {"wa-one.db", "wa-one.db-wal", "wa-one.db-shm", "library/a.png"}) {
    writeText(fx.dataDir / name, "x");
    ASSERT_EQ(modeOf(fx.dataDir / name), 0644u);
  }
  fx.start();
  EXPECT_EQ(modeOf(fx.dataDir), 0700u);
  EXPECT_EQ(modeOf(fx.dataDir / "library"), 0700u);
  for (const char* name : {"wa-one.db", "wa-one.db-wal", "wa-one.db-shm", "library/a.png"}) {
    EXPECT_EQ(modeOf(fx.dataDir / name), 0600u) << name;
  }
}

}  // namespace
}  // namespace bw::test
