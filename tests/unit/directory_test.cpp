// The group and contact directory: group and user numbers, the group caches and
// their freshness, member lookups and the managed-group guard.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "connection/directory.hpp"
#include "support/link_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Keeps the numbers at 0 or above and below 2^52, a range a double also holds exactly. The two
// literal values pin the mapping itself: another digest or another choice of bits would fail here
// even if the range still held.
TEST(GroupNumber, LowFiftyTwoBitsOfTheDigest) {
  EXPECT_EQ(groupNumber(wa::makeJid("120363025246125888", wa::kGroupServer)), 728222623419299);
  EXPECT_EQ(groupNumber(wa::makeJid("1", wa::kGroupServer)), 1885061132909793);
  for (int i = 0; i < 200; ++i) {
    std::int64_t n = groupNumber(wa::makeJid(fmt::format("1203630{}", i), wa::kGroupServer));
    EXPECT_GE(n, 0);
    EXPECT_LT(n, std::int64_t{1} << 52);
  }
}

// Zero stands for "no number", so the text "0" cannot be told from a refused one. Signs and
// trailing letters refuse the whole text. The largest 64-bit value still passes and the next one
// gives 0 instead of wrapping round.
TEST(DecimalUser, OnlyWholeDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"8613800138000", 8613800138000},
      {"0", 0},
      {"", 0},
      {"12a", 0},
      {"-5", 0},
      {"+86", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalUser(c.text), c.want) << c.text;
}

constexpr const char* kMember = "8613700000001";
constexpr const char* kHidden = "8613700000002";  // shows only a LID
// Has a phone but is not in the group at first; tests add it to make a change.
constexpr const char* kLate = "8613700000003";
// Named only as the group's creator, yet found among its members as super admin.
constexpr const char* kOwner = "8613900139000";

// Two linked accounts in one simulated group, each with caches of its own. Tests read those caches
// under the account's mutex and count requests in the network log to tell a cached answer from a
// fetched one.
class DirectoryTest : public LinkFixture {
 protected:
  DirectoryTest() : LinkFixture({{"one", "店铺"}, {"two", "分店"}}) {}

  void SetUp() override {
    startApp();
    for (const char* number : {kMember, kHidden, kLate, kOwner}) {
      wa::sim::PhoneSpec desc;
      desc.number = number;
      desc.pushName = "P";
      desc.hidden = number == std::string_view(kHidden);
      ASSERT_TRUE(net().addPhone(desc).has_value());
    }
    wa::sim::GroupSpec desc;
    desc.subject = "店群";
    desc.creator = kOwner;
    // The first flag makes a member an admin: here the first account and the hidden member.
    desc.members = {{std::string(kPhone), true, false},
                    {std::string(kPhoneTwo), false, false},
                    {kMember, false, false},
                    {kHidden, true, false}};
    group = net().createGroup(desc).value();
    // Worked out from the JID alone, without asking the program, so tests can use it before any
    // group list is loaded.
    gid = groupNumber(wa::makeJid(group, wa::kGroupServer));
    // Linked after the group was made, so no joining event puts the group in the accounts' caches;
    // a list or information request has to.
    link("one");
    link("two");
  }

  // Counts one kind of request by one account over the whole network log. The log is not cleared,
  // so tests that start after other traffic compare with a count taken earlier.
  std::size_t asked(std::string_view kind, std::string_view account = "one") {
    std::size_t n = 0;
    for (const auto& e : net().netLog()) n += e.kind == kind && e.account == account;
    return n;
  }

  std::string group;
  std::int64_t gid = 0;
};

TEST_F(DirectoryTest, GroupNumbersAreTheSameForEveryAccountAndAfterARestart) {
  auto one = loadGroups(account("one"));
  auto two = loadGroups(account("two"));
  ASSERT_TRUE(one.has_value() && two.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(groupJID(account("one"), gid).value(), groupJID(account("two"), gid).value());
  // The number from before the restart must still lead to the same group once the list is loaded
  // again.
  restartApp();
  ASSERT_TRUE(waitState("connected", "one"));
  ASSERT_TRUE(loadGroups(account("one")).has_value());
  EXPECT_EQ(groupJID(account("one"), gid).value().user, group);
}

TEST_F(DirectoryTest, GroupJIDLoadsTheGroupListOnceWhenNeeded) {
  {
    // The block releases the mutex before groupJID is called.
    MutexLock g(account().mu);
    ASSERT_TRUE(account().wa.groups.empty());
  }
  EXPECT_EQ(groupJID(account(), gid).value().user, group);
  // The first lookup finds no groups and loads the list; the second is answered from it without a
  // request.
  EXPECT_EQ(asked("joined_groups"), 1u);
  EXPECT_EQ(groupJID(account(), gid).value().user, group);
  EXPECT_EQ(asked("joined_groups"), 1u);

  auto unknown = groupJID(account(), 12345);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "这个号不在该群里（或群列表还没加载好）");
  // An unknown number costs one more load before it is refused, as the list may be older than the
  // group.
  EXPECT_EQ(asked("joined_groups"), 2u);
}

TEST_F(DirectoryTest, JoiningAGroupRemembersIt) {
  wa::sim::GroupSpec desc;
  desc.subject = "新群";
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), false, false}};
  std::string fresh = net().createGroup(desc).value();
  std::int64_t number = groupNumber(wa::makeJid(fresh, wa::kGroupServer));
  // News of the group arrives on its own after createGroup returns, so the test waits until it is
  // cached.
  ASSERT_TRUE(waitFor([&] {
    MutexLock g(account().mu);
    return account().wa.ginfo.contains(number);
  }));
  EXPECT_EQ(groupJID(account(), number).value().user, fresh);
  // The joining event alone was enough: neither the list nor the group's information was
  // requested.
  EXPECT_EQ(asked("joined_groups"), 0u);
  EXPECT_EQ(asked("group_info"), 0u);
}

TEST_F(DirectoryTest, GroupInfoStaysFreshForFiveMinutes) {
  // The group list read after connecting caches every group's information too.
  ASSERT_TRUE(advanceUntil(
      [&] {
        MutexLock g(account().mu);
        return account().wa.ginfo.contains(gid);
      },
      5s));
  ASSERT_TRUE(groupInfo(account(), gid).has_value());
  // Already answered by the list, so no request for this one group.
  EXPECT_EQ(asked("group_info"), 0u);
  // Forced, so it asks even though a fresh copy is there, and the five minutes start again from
  // here.
  ASSERT_TRUE(groupInfo(account(), gid, true).has_value());
  EXPECT_EQ(asked("group_info"), 1u);
  fx->clock.advance(4min + 59s);
  auto info = groupInfo(account(), gid);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->name, "店群");
  EXPECT_EQ(asked("group_info"), 1u);
  // Now exactly five minutes old, which already counts as stale: 4:59 was served from the cache,
  // 5:00 is not.
  fx->clock.advance(1s);
  ASSERT_TRUE(groupInfo(account(), gid).has_value());
  EXPECT_EQ(asked("group_info"), 2u);
  ASSERT_TRUE(groupInfo(account(), gid, true).has_value());
  ASSERT_TRUE(groupInfo(account(), gid, true).has_value());
  // Two forced calls in a row make two requests; a forced call never settles for the copy just
  // fetched.
  EXPECT_EQ(asked("group_info"), 4u);
}

TEST_F(DirectoryTest, ErrorsOfTheClientComeBackUnchanged) {
  // Loads the list first, so the group's number is known before the account is removed from the
  // group.
  ASSERT_TRUE(loadGroups(account()).has_value());
  ASSERT_TRUE(net().removeMember(group, std::string(kPhone)).has_value());
  // The group stays known; WhatsApp refuses the request.
  auto info = groupInfo(account(), gid, true);
  ASSERT_FALSE(info.has_value());
  EXPECT_NE(info.error().text.find("info query returned status"), std::string::npos)
      << info.error().text;
  EXPECT_EQ(groupJID(account(), gid).value().user, group);

  // The answer would take 25 seconds of the fixture's clock. The call blocks until that clock
  // moves, so it runs on its own thread while this one advances the time.
  net().setSlow("one", 25s, "groupInfo");
  std::thread slow([&] {
    auto late = groupInfo(account(), gid, true);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text, "context deadline exceeded");
  });
  // The condition never holds, so this simply moves the clock 21 seconds: past the request's
  // deadline, but short of the late answer.
  advanceUntil([] { return false; }, 21s);
  // Joined before the network is cut, so the cut cannot be what ends the slow request.
  slow.join();

  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected"));
  auto offline = loadGroups(account());
  ASSERT_FALSE(offline.has_value());
  // Said by the program itself, with the account's title in front.
  EXPECT_EQ(offline.error().text, "店铺 未连接");
}

TEST_F(DirectoryTest, UserNumbers) {
  Account& one = account();
  std::int64_t hiddenLid = decimalUser(net().phone(kHidden)->lid);
  std::int64_t memberLid = decimalUser(net().phone(kMember)->lid);
  auto pn = [](const char* n) { return wa::makeJid(n, wa::kUserServer); };
  auto lid = [](std::int64_t n) { return wa::makeJid(std::to_string(n), wa::kLidServer); };
  EXPECT_EQ(userNum(one, pn(kMember)), 8613700000001);
  // The device part, 3 here, plays no part in the number.
  EXPECT_EQ(userNum(one, wa::Jid{kMember, 0, 3, "s.whatsapp.net"}), 8613700000001);
  // The LID has no known phone yet, so the second JID supplies it.
  EXPECT_EQ(userNum(one, lid(memberLid), pn(kMember)), 8613700000001);
  EXPECT_EQ(userNum(one, lid(hiddenLid)), hiddenLid);  // nobody knows the phone
  // A phone JID that is not a number gives 0, even though the other JID would have had one.
  EXPECT_EQ(userNum(one, wa::makeJid("abc", wa::kUserServer), pn(kMember)), 0);
  EXPECT_EQ(userNum(one, wa::makeJid("abc", wa::kLidServer)), 0);

  // Once the session store has learnt the mapping (here from the group's member
  // list), a LID alone gives the phone number.
  EXPECT_EQ(userNum(one, lid(memberLid)), memberLid);
  ASSERT_TRUE(net().addMember(group, kLate).has_value());  // the change makes no mapping
  wa::sim::GroupSpec desc;
  desc.subject = "学习";
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), false, false}, {kMember, false, false}};
  // The member list of a newly joined group carries LID and phone together, which teaches the
  // store the mapping.
  ASSERT_TRUE(net().createGroup(desc).has_value());
  // The mapping is learnt when the joining event is handled, some time after createGroup returns,
  // hence the wait.
  ASSERT_TRUE(waitFor([&] { return userNum(one, lid(memberLid)) == 8613700000001; }));
}

// A member is found by phone number, or by LID when that is all the group shows.
TEST_F(DirectoryTest, ParticipantByAnyOfItsNumbers) {
  std::int64_t hiddenLid = decimalUser(net().phone(kHidden)->lid);
  auto member = participant(account(), gid, 8613700000001);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->jid.user, kMember);
  EXPECT_FALSE(member->isAdmin);
  auto hidden = participant(account(), gid, hiddenLid);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->isAdmin);
  auto owner = participant(account(), gid, 8613900139000);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->isSuperAdmin);
  // Three lookups, one request: the first filled the cache for the others.
  EXPECT_EQ(asked("group_info"), 1u);

  // Not a member: one forced refresh, then "not found".
  EXPECT_FALSE(participant(account(), gid, 8613711111111));
  // The count goes from 1 to 2: the cached list lacked the number, so it was fetched once more
  // before giving up.
  EXPECT_EQ(asked("group_info"), 2u);
  // A group number nobody knows gives no member rather than an error.
  EXPECT_FALSE(participant(account(), 777, 8613700000001));
}

TEST_F(DirectoryTest, ParticipantFindsSomebodyWhoJoinedAfterTheCachedInfo) {
  // Keeps the record from before the change, to be put back below.
  auto stale = groupInfo(account(), gid);
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(net().addMember(group, kLate).has_value());
  // The change drops the cached information; put the old one back, as if the
  // change had not been seen yet.
  ASSERT_TRUE(waitFor([&] {
    // Waits for the drop first; otherwise it could come later and remove the record put back.
    MutexLock g(account().mu);
    return !account().wa.ginfo.contains(gid);
  }));
  {
    MutexLock g(account().mu);
    // Stamped with the present time so that it counts as fresh. Only a forced refresh can then
    // find the new member.
    account().wa.ginfo[gid] = CachedGroup{*stale, fx->clock.steadyNow()};
  }
  std::size_t before = asked("group_info");
  auto late = participant(account(), gid, 8613700000003);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->jid.user, kLate);
  EXPECT_EQ(asked("group_info"), before + 1);
  // The fresh information is cached now.
  EXPECT_TRUE(participantCached(account(), gid, wa::makeJid(kLate, wa::kUserServer)));
  // Still one request more than before: this lookup used what participant() had just fetched.
  EXPECT_EQ(asked("group_info"), before + 1);
}

// Matches phone or LID, whichever the JID holds, and ignores the device part.
TEST_F(DirectoryTest, ParticipantCachedMatchesUserParts) {
  std::string hiddenLid = net().phone(kHidden)->lid;
  std::string memberLid = net().phone(kMember)->lid;
  EXPECT_TRUE(participantCached(account(), gid, wa::makeJid(kMember, wa::kUserServer)));
  EXPECT_TRUE(participantCached(account(), gid, wa::makeJid(memberLid, wa::kLidServer)));
  EXPECT_TRUE(participantCached(account(), gid, wa::makeJid(hiddenLid, wa::kLidServer)));
  EXPECT_TRUE(participantCached(account(), gid, wa::Jid{kMember, 0, 7, "s.whatsapp.net"}));
  EXPECT_FALSE(participantCached(account(), gid, wa::makeJid(kLate, wa::kUserServer)));
  // Unlike participant(), a miss here does not force a refresh, so the request that filled the
  // cache remains the only one.
  EXPECT_EQ(asked("group_info"), 1u);  // no second attempt
}

TEST_F(DirectoryTest, AccountsShareMembersAndEachSeesAChangeWhenItFetches) {
  auto one = groupInfo(account("one"), gid, true);
  auto two = groupInfo(account("two"), gid, true);
  ASSERT_TRUE(one.has_value() && two.has_value());
  // Compares pointers, not contents: equal member lists are held once and shared by the accounts.
  EXPECT_EQ((*one)->members, (*two)->members);

  // Account two hears nothing of the changes; account one fetches after them.
  net().cutNetwork("two");
  ASSERT_TRUE(waitState("disconnected", "two"));
  ASSERT_TRUE(net().addMember(group, kLate).has_value());
  ASSERT_TRUE(net().setAdmin(group, kMember, true).has_value());
  auto changed = groupInfo(account("one"), gid, true);
  ASSERT_TRUE(changed.has_value());
  const wa::Jid late = wa::makeJid(kLate, wa::kUserServer);
  const wa::Jid member = wa::makeJid(kMember, wa::kUserServer);
  EXPECT_TRUE(participantCached(account("one"), gid, late));
  // The same member is an admin for account one and not yet for account two, so a fetch by one
  // account must not show through the other's cache.
  EXPECT_TRUE(participantCached(account("one"), gid, member).value().isAdmin);
  EXPECT_FALSE(participantCached(account("two"), gid, late));
  EXPECT_FALSE(participantCached(account("two"), gid, member).value().isAdmin);
  // A record once handed out never changes.
  EXPECT_EQ((*changed)->members->size(), (*two)->members->size() + 1);
  // The old table is left as it was; the change went into a new one.
  EXPECT_FALSE((*two)->members->findUser(kLate));

  // Once account two fetches too, both share the new table.
  net().restoreNetwork("two");
  // Reconnecting waits on the fixture's clock, so time has to be moved until it happens.
  ASSERT_TRUE(advanceUntil([&] { return account("two").status().connected; }, 1min));
  auto seen = groupInfo(account("two"), gid, true);
  ASSERT_TRUE(seen.has_value());
  // The same table again, reached by two separate fetches of the same members.
  EXPECT_EQ((*seen)->members, (*changed)->members);
  EXPECT_TRUE(participantCached(account("two"), gid, member).value().isAdmin);
}

TEST_F(DirectoryTest, JoinedGroupsComeFromTheCacheWhileTheListIsFresh) {
  // Lets the load that follows connecting finish first, so it cannot add to the counts later.
  ASSERT_TRUE(advanceUntil([&] { return asked("joined_groups") == 1; }, 5s));  // after connecting
  // Loads once more to start the five minutes at a known moment.
  ASSERT_TRUE(loadGroups(account()).has_value());
  const std::size_t loads = asked("joined_groups");
  auto cached = joinedGroups(account());
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0]->name, "店群");
  EXPECT_EQ(asked("joined_groups"), loads);
  ASSERT_TRUE(joinedGroups(account(), true).has_value());
  EXPECT_EQ(asked("joined_groups"), loads + 1);

  fx->clock.advance(4min + 59s);
  ASSERT_TRUE(joinedGroups(account()).has_value());
  EXPECT_EQ(asked("joined_groups"), loads + 1);
  fx->clock.advance(1s);
  ASSERT_TRUE(joinedGroups(account()).has_value());
  // The list ages like a group's information: good at 4:59, loaded again at 5:00.
  EXPECT_EQ(asked("joined_groups"), loads + 2);

  // A group whose entry a change dropped is asked for alone.
  {
    MutexLock g(account().mu);
    // Removes the information but leaves the group in the list, which is still fresh.
    account().wa.ginfo.erase(gid);
  }
  const std::size_t infos = asked("group_info");
  auto refetched = joinedGroups(account());
  ASSERT_TRUE(refetched.has_value());
  ASSERT_EQ(refetched->size(), 1u);
  EXPECT_EQ((*refetched)[0]->name, "店群");
  EXPECT_EQ(asked("group_info"), infos + 1);
  EXPECT_EQ(asked("joined_groups"), loads + 2);

  // A group remembered from outside the list makes the next call load it.
  wa::GroupInfo other;
  other.jid = wa::makeJid("120363999999999999", wa::kGroupServer);
  // This group is not in the loaded list, so the list no longer counts as complete.
  rememberGroup(account(), other);
  ASSERT_TRUE(joinedGroups(account()).has_value());
  EXPECT_EQ(asked("joined_groups"), loads + 3);
  ASSERT_TRUE(joinedGroups(account()).has_value());
  // One load settles it, although the simulated network does not list that group; otherwise every
  // call would load again.
  EXPECT_EQ(asked("joined_groups"), loads + 3);
}

// Pins the limit: up to eight dropped entries are fetched one by one, while a ninth makes a single
// list request the cheaper way.
TEST_F(DirectoryTest, JoinedGroupsLoadTheWholeListWhenManyEntriesWereDropped) {
  wa::sim::GroupSpec desc;
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), false, false}};
  std::vector<std::int64_t> joined;
  for (int i = 0; i < 8; ++i) {
    desc.subject = fmt::format("群{}", i);
    joined.push_back(groupNumber(wa::makeJid(net().createGroup(desc).value(), wa::kGroupServer)));
  }
  // Every group joined is remembered first, so no late news of one refills the cache.
  ASSERT_TRUE(waitFor([&] {
    Account& a = account();
    MutexLock g(a.mu);
    // The mutex is held by the enclosing lambda; the inner one states that need with BW_REQUIRES.
    return std::ranges::all_of(joined,
                               [&](auto n) BW_REQUIRES(a.mu) { return a.wa.ginfo.contains(n); });
  }));
  // Eight new groups and the one from SetUp.
  ASSERT_EQ(loadGroups(account()).value().size(), 9u);
  const std::size_t loads = asked("joined_groups");
  const std::size_t infos = asked("group_info");
  // Erases the information of the first n listed groups and keeps the list itself, so only the
  // number of gaps decides how they are filled.
  auto drop = [&](std::size_t n) {
    MutexLock g(account().mu);
    for (std::size_t i = 0; i < n; ++i) account().wa.ginfo.erase(account().wa.groupList[i]);
  };
  drop(8);
  EXPECT_EQ(joinedGroups(account()).value().size(), 9u);
  // Eight gaps, eight single requests, and no load of the list.
  EXPECT_EQ(asked("group_info"), infos + 8);
  EXPECT_EQ(asked("joined_groups"), loads);
  drop(9);
  EXPECT_EQ(joinedGroups(account()).value().size(), 9u);
  // With all nine gone the single requests stay at eight and the list is loaded once.
  EXPECT_EQ(asked("group_info"), infos + 8);
  EXPECT_EQ(asked("joined_groups"), loads + 1);
}

TEST_F(DirectoryTest, MustManaged) {
  // Loads the groups first, so the refusal below is about management and not about an unknown
  // group.
  ASSERT_TRUE(loadGroups(account()).has_value());
  auto refused = mustManaged(account(), gid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "该群没有托管：只能对托管的群执行这个操作");
  manage({gid});
  EXPECT_TRUE(mustManaged(account(), gid).has_value());
  // Management belongs to an account: the second one is in the same group, under the same number,
  // and is still refused.
  EXPECT_FALSE(mustManaged(account("two"), gid).has_value());
}

}  // namespace
}  // namespace bw::test
