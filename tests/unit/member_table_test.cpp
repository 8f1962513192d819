// The packed member tables of the group cache: members read back as listed,
// the lookups by user part and by number, and one shared table per content.
#include <thread>

#include <gtest/gtest.h>

#include "account/member_table.hpp"

namespace bw::test {
namespace {

using wa::Jid;
using wa::makeJid;

wa::GroupParticipant member(Jid jid, Jid phone, Jid lid, bool admin = false, bool owner = false,
                            std::string name = {}) {
  return wa::GroupParticipant{
      std::move(jid), std::move(phone), std::move(lid), admin, owner, std::move(name), 0};
}

Jid pn(std::string_view user) { return makeJid(user, wa::kUserServer); }
Jid lid(std::string_view user) { return makeJid(user, wa::kLidServer); }

// Members of every shape the group information gives.
std::vector<wa::GroupParticipant> shapes() {
  return {
      member(pn("8613700000001"), pn("8613700000001"), lid("187654321098765")),
      member(lid("200000000000002"), {}, lid("200000000000002"), true),  // hidden, admin
      member(lid("300000000000003"), pn("8613700000003"), lid("300000000000003"), true, true),
      member(pn("08613700000004"), {}, {}),                               // a leading zero
      member(pn("abc"), {}, {}, false, false, "名字 Name"),               // not a number
      member(Jid{"8613700000005", 3, 12, "s.whatsapp.net"}, {}, {}),      // agent and device
      member(makeJid("1234567890123456789012", "other.server"), {}, {}),  // too long for a number
      member(pn("8613700000001"), {}, {}),  // listed twice: the first one wins
  };
}

TEST(MemberTable, MembersReadBackAsListed) {
  auto members = shapes();
  MemberTable table(members);
  ASSERT_EQ(table.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    wa::GroupParticipant got = table[i];
    EXPECT_EQ(got.jid, members[i].jid) << i;
    EXPECT_EQ(got.phoneNumber, members[i].phoneNumber) << i;
    EXPECT_EQ(got.lid, members[i].lid) << i;
    EXPECT_EQ(got.isAdmin, members[i].isAdmin) << i;
    EXPECT_EQ(got.isSuperAdmin, members[i].isSuperAdmin) << i;
    EXPECT_EQ(table.isAdmin(i), members[i].isAdmin) << i;
    EXPECT_EQ(table.isSuperAdmin(i), members[i].isSuperAdmin) << i;
    EXPECT_EQ(got.displayName, members[i].displayName) << i;
    EXPECT_EQ(got.error, 0) << i;
  }
  EXPECT_EQ(MemberTable({}).size(), 0u);
}

TEST(MemberTable, FindUserMatchesAnyIdentityFirstListedFirst) {
  MemberTable table(shapes());
  struct Case {
    std::string_view user;
    std::optional<std::size_t> want;
  } cases[] = {
      {"8613700000001", 0},  // listed by phone number (and again, later)
      {"187654321098765", 0},
      {"200000000000002", 1},
      {"8613700000003", 2},  // the phone number of a member listed by LID
      {"300000000000003", 2},
      {"08613700000004", 3},
      {"8613700000004", std::nullopt},  // user parts match as text
      {"abc", 4},
      {"8613700000005", 5},
      {"1234567890123456789012", 6},
      {"", std::nullopt},
      {"8613711111111", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.findUser(c.user), c.want) << c.user;
}

TEST(MemberTable, FindNumberReadsUserPartsAsNumbers) {
  MemberTable table(shapes());
  struct Case {
    std::int64_t number;
    std::optional<std::size_t> want;
  } cases[] = {
      {8613700000001, 0}, {187654321098765, 0},          {8613700000003, 2}, {300000000000003, 2},
      {8613700000004, 3},  // with leading zeros
      {8613700000005, 5}, {8613711111111, std::nullopt}, {0, std::nullopt},  {-5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.findNumber(c.number), c.want) << c.number;
}

TEST(MemberTables, EqualMemberListsShareOneTable) {
  MemberTables tables;
  auto one = tables.intern(MemberTable(shapes()));
  auto two = tables.intern(MemberTable(shapes()));
  EXPECT_EQ(one, two);

  // Any difference makes a table of its own: a role, a member more, the order.
  auto promoted = shapes();
  promoted[0].isAdmin = true;
  auto longer = shapes();
  longer.push_back(member(pn("8613700000009"), {}, {}));
  auto turned = shapes();
  std::swap(turned[0], turned[1]);
  for (const auto& members : {promoted, longer, turned}) {
    auto other = tables.intern(MemberTable(members));
    EXPECT_NE(other, one);
    EXPECT_FALSE(*other == *one);
  }

  // A table nobody holds any more is made again.
  one.reset();
  two.reset();
  auto again = tables.intern(MemberTable(shapes()));
  EXPECT_EQ(again->size(), shapes().size());
  EXPECT_EQ(again, tables.intern(MemberTable(shapes())));
}

TEST(MemberTables, DeadTablesDoNotPileUp) {
  MemberTables tables;
  auto kept = tables.intern(MemberTable(shapes()));
  for (int i = 0; i < 1000; ++i) {
    (void)tables.intern(MemberTable({member(pn(std::to_string(8613700000000 + i)), {}, {})}));
  }
  EXPECT_LE(tables.size(), 128u);
  EXPECT_EQ(tables.intern(MemberTable(shapes())), kept);
}

TEST(MemberTables, ThreadsInterningAtOnceShareOneTable) {
  MemberTables tables;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const MemberTable>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)tables.intern(MemberTable({member(pn(std::to_string(8613700000000 + i)), {}, {})}));
        got[t] = tables.intern(MemberTable(shapes()));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& table : got) EXPECT_EQ(table, got[0]);
}

}  // namespace
}  // namespace bw::test
