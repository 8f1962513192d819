/*
 * Seeds a simulated network with demo data for two accounts and checks the world that results. It
 * first counts phones, groups and roles in a snapshot, then tries to seed again, restarts, and
 * links a client to see the same data through the program's side. The order matters, because the
 * later steps rely on the world the first seeding left.
 */
#include <gtest/gtest.h>

#include "support/sim_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

class SimDemoTest : public SimFixture {};

TEST_F(SimDemoTest, SeedsAWorldForEveryAccountOnce) {
  ASSERT_TRUE(wa::sim::seedDemo(*net, {"shop", "club"}).value());
  auto world = net->world();
  std::vector<std::string> accountPhones;
  int hidden = 0;
  for (const auto& p : world.phones) {
    if (!p.account.empty()) accountPhones.push_back(p.number);
    hidden += p.hidden ? 1 : 0;
  }
  ASSERT_EQ(accountPhones.size(), 2u);
  EXPECT_GE(hidden, 2);
  ASSERT_EQ(world.groups.size(), 4u);
  int approvalGroups = 0;
  for (const auto& number : accountPhones) {
    int admin = 0;
    int plain = 0;
    for (const auto& g : world.groups) {
      const auto* m = wa::sim::findMember(g, number);
      ASSERT_NE(m, nullptr) << g.subject;
      (m->admin ? admin : plain) += 1;
    }
    EXPECT_EQ(admin, 3) << number;
    EXPECT_EQ(plain, 1) << number;
    EXPECT_GE(net->phone(number)->contacts.size(), 3u);
  }
  for (const auto& g : world.groups) {
    EXPECT_GE(g.members.size(), 12u) << g.subject;
    if (g.approval) {
      ++approvalGroups;
      EXPECT_EQ(g.requests.size(), 1u);
    }
  }
  EXPECT_EQ(approvalGroups, 1);

  // The result tells whether anything was seeded: true on the empty network, false now. Four
  // groups after both this call and the restart show that nothing was added twice or lost.
  EXPECT_FALSE(wa::sim::seedDemo(*net, {"shop", "club"}).value());  // not empty any more
  restart();
  EXPECT_EQ(net->world().groups.size(), 4u);

  // A demo account links to its own phone and sees its groups.
  auto shop = linked("shop", "");
  EXPECT_EQ(shop.client->joinedGroups(deadline(30s)).value().size(), 4u);
  EXPECT_GE(shop.store->contacts(deadline()).value().size(), 3u);
}

}  // namespace
}  // namespace bw::test
