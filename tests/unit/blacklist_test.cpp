// The blacklist in managed groups: the check, removals with their log lines and
// the operator's sweep across every connected account, directly and through
// POST /api/blacklist/{qq}/sweep.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/blacklist.hpp"
#include "connection/directory.hpp"
#include "core/json_record.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Adds a second account and three groups to the scene, so that one sweep meets successful
// removals, a group without the member and a refusal. The number 8613700000001 used throughout is
// kMember's.
class BlacklistTest : public SceneFixture {
 protected:
  BlacklistTest() : SceneFixture({{"one", "店铺"}, {"two", "分店"}}) {}

  void SetUp() override {
    // The base set-up has to come first, since the steps below use its simulated network and the
    // gid of its group.
    SceneFixture::SetUp();
    // Account one: a second group with the member, and one without.
    second = makeGroup("二群", {{std::string(kPhone), true, false}, {kMember, false, false}});
    empty = makeGroup("空群", {{std::string(kPhone), true, false}});
    // Account two: a plain member of a group with the member.
    third = makeGroup("三群", {{std::string(kPhoneTwo), false, false}, {kMember, false, false}});
    // The rows expected from a sweep follow this order: second, then gid, with nothing for the
    // empty group.
    manage({gidOf(second), gidOf(empty), gid}, "one");
    manage({gidOf(third)}, "two");
  }

  std::string makeGroup(std::string subject, std::vector<wa::sim::SimMember> members) {
    wa::sim::GroupSpec desc;
    desc.subject = std::move(subject);
    desc.creator = kOwner;
    desc.members = std::move(members);
    return net().createGroup(desc).value();
  }
  static std::int64_t gidOf(const std::string& id) {
    // createGroup returns a bare id, so the group server is added to form the full address from
    // which the number is derived.
    return groupNumber(wa::makeJid(id, wa::kGroupServer));
  }

  std::string second, empty, third;
};

TEST_F(BlacklistTest, IsBlacklistedReadsTheCurrentList) {
  EXPECT_FALSE(isBlacklisted(fx->app().global, 8613700000001));
  ASSERT_TRUE(fx->app().global.updateGlobal([](Global& g) -> Result<void> {
    g.blacklist.push_back(BlackEntry{8613700000001, "广告", 1});
    return {};
  }));
  EXPECT_TRUE(isBlacklisted(fx->app().global, 8613700000001));
  EXPECT_FALSE(isBlacklisted(fx->app().global, 8613700000002));
  // Zero and negative numbers match nothing, not even the negative of a number that is listed.
  EXPECT_FALSE(isBlacklisted(fx->app().global, 0));
  EXPECT_FALSE(isBlacklisted(fx->app().global, -8613700000001));
}

TEST_F(BlacklistTest, KickBlacklistedLogsTheOutcome) {
  timed([&] {
    // Nothing has put this number on the blacklist, yet the member is removed: kickBlacklisted
    // does not consult the list, so a caller has to check with isBlacklisted first.
    kickBlacklisted(account(), gid, 8613700000001);
    return 0;
  });
  EXPECT_TRUE(fx->logs.contains(fmt::format("[店铺] [{}] 已移出黑名单成员 8613700000001", gid)));
  timed([&] {
    // The member left with the first call, so the same call now fails. The failure shows up in the
    // log with its reason.
    kickBlacklisted(account(), gid, 8613700000001);
    return 0;
  });
  EXPECT_TRUE(fx->logs.contains(
      fmt::format("[店铺] [{}] 移出黑名单成员 8613700000001 失败：成员不在群里", gid)));
}

TEST_F(BlacklistTest, SweepVisitsEveryManagedGroupOfEveryConnectedAccount) {
  auto rows = timed([&] { return sweepBlacklisted(fx->app().accounts, 8613700000001); });
  // Four groups are managed but only three rows come back, because a group without the member
  // yields no row. A refused removal does yield one, with ok false and the reason.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(encodeJson(rows[0]),
            fmt::format(R"({{"account":"店铺","gid":{},"ok":true}})", gidOf(second)));
  EXPECT_EQ(encodeJson(rows[1]), fmt::format(R"({{"account":"店铺","gid":{},"ok":true}})", gid));
  EXPECT_EQ(
      encodeJson(rows[2]),
      fmt::format(
          R"({{"account":"分店","gid":{},"ok":false,"err":"权限不足：本号需要是该群的管理员"}})",
          gidOf(third)));
  // One removal, the 300 ms pause, then the next group's pause before removing.
  auto removed = netLog("remove");
  // The third row's removal was refused for lack of admin rights, so the network saw just two.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_GE(removed[1].atMs - removed[0].atMs, 300 + 400);
  EXPECT_EQ(wa::sim::findMember(*net().group(second), kMember), nullptr);
  EXPECT_EQ(wa::sim::findMember(*net().group(group), kMember), nullptr);
  EXPECT_TRUE(fx->logs.contains(
      fmt::format("[分店] [{}] 移出黑名单成员 8613700000001 失败：", gidOf(third))));

  // Nowhere to be found any more.
  rows = timed([&] { return sweepBlacklisted(fx->app().accounts, 8613700000001); });
  ASSERT_EQ(rows.size(), 1u);  // still in account two's group
  EXPECT_EQ(rows[0].account, "分店");
}

TEST_F(BlacklistTest, SweepSkipsAccountsThatAreNotConnected) {
  net().cutNetwork("one");
  net().cutNetwork("two");
  // The sweep picks accounts by their connection state, so the test waits until both cuts have
  // been noticed. Sweeping earlier could still find an account that counts as connected.
  ASSERT_TRUE(waitState("disconnected", "one"));
  ASSERT_TRUE(waitState("disconnected", "two"));
  EXPECT_TRUE(sweepBlacklisted(fx->app().accounts, 8613700000001).empty());
}

TEST_F(BlacklistTest, SweepRoute) {
  // Zero, a negative number and text that is no number all get the same 400 answer.
  for (std::string_view bad : {"0", "-5", "abc"}) {
    auto reply = fx->call("POST", fmt::format("/api/blacklist/{}/sweep", bad));
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "{\"error\":\"QQ 号无效\"}\n");
  }
  // Taking account two offline leaves only account one's two removals in the answer, without the
  // refusal row.
  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  auto reply = timed([&] { return fx->call("POST", "/api/blacklist/8613700000001/sweep"); });
  EXPECT_EQ(reply.status, 200);
  // Doubled braces stand for single ones in a fmt pattern. The newline that ends the body sits in
  // an ordinary literal, since a raw string would keep the backslash as text.
  EXPECT_EQ(reply.body, fmt::format(R"({{"results":[{{"account":"店铺","gid":{},"ok":true}},)"
                                    R"({{"account":"店铺","gid":{},"ok":true}}]}})"
                                    "\n",
                                    gidOf(second), gid));
}

}  // namespace
}  // namespace bw::test
