#include "connection/directory.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/crypto.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

constexpr Duration kLidLookupLimit = 3s;
constexpr Duration kGroupListLimit = 30s;
constexpr Duration kGroupInfoLimit = 20s;
// Groups of a fresh list whose entry a change dropped that are asked for one by
// one; with more, the whole list is asked for.
constexpr std::size_t kRefetchMax = 8;

std::optional<wa::GroupParticipant> findUser(const Account& account, const MemberTable& members,
                                             std::int64_t user) {
  // The identities the group lists come first; only members known by nothing but
  // a LID need the store to tell their phone number, which costs a query each.
  if (auto found = members.findNumber(user)) return members[*found];
  for (std::size_t i = 0; i < members.size(); ++i) {
    wa::GroupParticipant m = members[i];
    bool phoneKnown = m.phoneNumber.isUser() && !m.phoneNumber.user.empty();
    if (m.jid.isLid() && !phoneKnown && userNum(account, m.jid) == user) return m;
  }
  return std::nullopt;
}

CachedGroup remember(Account& account, std::int64_t number, const wa::GroupInfo& fetched) {
  CachedGroup entry{std::make_shared<const CachedGroupInfo>(fetched, account.memberTables()),
                    account.clock().steadyNow()};
  MutexLock g(account.mu);
  WaConn& wa = account.wa;
  wa.groups[number] = fetched.jid;
  wa.ginfo[number] = entry;
  // A group the list did not have (one joined since): the list is out of date.
  if (wa.groupListAt && std::ranges::find(wa.groupList, number) == wa.groupList.end())
    wa.groupListAt.reset();
  return entry;
}

// The group's cached entry when fresh and `refresh` is off, else its
// information asked from WhatsApp and remembered.
Result<CachedGroup> groupEntry(Account& account, std::int64_t group, bool refresh) {
  if (!refresh) {
    MutexLock g(account.mu);
    auto it = account.wa.ginfo.find(group);
    if (it != account.wa.ginfo.end() &&
        account.clock().steadyNow() - it->second.at < kGroupInfoFresh) {
      return it->second;
    }
  }
  auto jid = groupJID(account, group);
  if (!jid) return std::unexpected(jid.error());
  auto cli = client(account);
  if (!cli) return fail("未连接");
  auto info = cli->groupInfo(account.deadline(kGroupInfoLimit), *jid);
  if (!info) return std::unexpected(info.error());
  return remember(account, groupNumber(info->jid), *info);
}

}  // namespace

std::int64_t groupNumber(const wa::Jid& group) {
  Sha256Digest md = sha256(group.user);
  std::uint64_t n = 0;
  // Eight bytes fill all 64 bits and the mask then drops the top 12. A digest starting 12 34 56 78
  // 9a bc de f0 gives 0x456789abcdef0. Stored numbers depend on this exact calculation.
  for (int i = 0; i < 8; ++i) n = (n << 8) | md[i];
  return static_cast<std::int64_t>(n & ((std::uint64_t{1} << 52) - 1));
}

std::int64_t decimalUser(std::string_view user) {
  if (user.empty()) return 0;
  std::int64_t n = 0;
  for (char c : user) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With n = 922337203685477580
    // the digit 7 still fits and gives the largest int64, while 8 makes the bound one smaller and
    // returns 0.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::shared_ptr<wa::Client> client(const Account& account) {
  MutexLock g(account.mu);
  return account.wa.cli;
}

std::int64_t userNum(const Account& account, const wa::Jid& id, const wa::Jid& alt) {
  if (id.isUser()) return decimalUser(id.user);
  if (alt.isUser() && !alt.user.empty()) return decimalUser(alt.user);
  if (id.isLid()) {
    // Callers must not hold account.mu here: client() takes it, and the store lookup may wait.
    if (auto cli = client(account)) {
      auto phone = cli->store()->phoneForLid(account.deadline(kLidLookupLimit), id);
      if (phone && !phone->user.empty()) return decimalUser(phone->user);
    }
  }
  // A LID without a known mapping yields its own number, so the same person can get a different
  // number once the mapping is there.
  return decimalUser(id.user);
}

std::int64_t seenGroup(Account& account, const wa::Jid& group) {
  {
    MutexLock g(account.mu);
    auto known = account.wa.groupNumbers.find(group.user);
    if (known != account.wa.groupNumbers.end()) return known->second;
  }
  std::int64_t number = groupNumber(group);
  MutexLock g(account.mu);
  account.wa.groups.try_emplace(number, group);
  account.wa.groupNumbers.try_emplace(group.user, number);
  return number;
}

std::int64_t rememberGroup(Account& account, const wa::GroupInfo& info) {
  std::int64_t number = groupNumber(info.jid);
  remember(account, number, info);
  return number;
}

Result<wa::Jid> groupJID(Account& account, std::int64_t group) {
  auto lookup = [&]() -> std::optional<wa::Jid> {
    MutexLock g(account.mu);
    auto it = account.wa.groups.find(group);
    if (it == account.wa.groups.end()) return std::nullopt;
    return it->second;
  };
  if (auto jid = lookup()) return *jid;
  if (loadGroups(account)) {
    if (auto jid = lookup()) return *jid;
  }
  return fail("这个号不在该群里（或群列表还没加载好）");
}

Result<GroupList> loadGroups(Account& account) {
  auto cli = client(account);
  if (!cli || !cli->isConnected()) return failf("{} 未连接", account.name);
  GroupList out;
  std::vector<std::int64_t> order;
  {
    // WhatsApp's answer holds every member in full; only the cache's records
    // outlive this block.
    auto groups = cli->joinedGroups(account.deadline(kGroupListLimit));
    if (!groups) return std::unexpected(groups.error());
    out.reserve(groups->size());
    order.reserve(groups->size());
    for (const auto& info : *groups) {
      std::int64_t number = groupNumber(info.jid);
      out.push_back(remember(account, number, info).info);
      order.push_back(number);
    }
  }
  MutexLock g(account.mu);
  account.wa.groupList = std::move(order);
  account.wa.groupListAt = account.clock().steadyNow();
  return out;
}

Result<GroupList> joinedGroups(Account& account, bool refresh) {
  auto cli = client(account);
  if (!cli || !cli->isConnected()) return failf("{} 未连接", account.name);
  if (refresh) return loadGroups(account);
  GroupList out;
  std::vector<std::int64_t> numbers;
  std::vector<std::size_t> dropped;  // places of the groups whose entry a change dropped
  bool fresh = false;
  {
    MutexLock g(account.mu);
    fresh = account.wa.groupListAt &&
            account.clock().steadyNow() - *account.wa.groupListAt < kGroupInfoFresh;
    if (fresh) {
      numbers = account.wa.groupList;
      out.reserve(numbers.size());
      for (std::int64_t number : numbers) {
        auto it = account.wa.ginfo.find(number);
        if (it == account.wa.ginfo.end()) dropped.push_back(out.size());
        out.push_back(it == account.wa.ginfo.end() ? nullptr : it->second.info);
      }
    }
  }
  if (!fresh || dropped.size() > kRefetchMax) return loadGroups(account);
  for (std::size_t at : dropped) {
    // A group that cannot be read (left since) needs the whole list again.
    auto info = groupInfo(account, numbers[at]);
    if (!info) return loadGroups(account);
    out[at] = std::move(*info);
  }
  return out;
}

Result<std::shared_ptr<const CachedGroupInfo>> groupInfo(Account& account, std::int64_t group,
                                                         bool refresh) {
  auto entry = groupEntry(account, group, refresh);
  if (!entry) return std::unexpected(entry.error());
  return entry->info;
}

std::optional<wa::GroupParticipant> participant(Account& account, std::int64_t group,
                                                std::int64_t user) {
  if (auto info = groupInfo(account, group)) {
    if (auto found = findUser(account, *(*info)->members, user)) return found;
  }
  if (auto info = groupInfo(account, group, true)) {
    return findUser(account, *(*info)->members, user);
  }
  return std::nullopt;
}

std::optional<wa::GroupParticipant> participantCached(Account& account, std::int64_t group,
                                                      const wa::Jid& id) {
  auto entry = groupEntry(account, group, false);
  if (!entry) return std::nullopt;
  const MemberTable& members = *entry->info->members;
  auto found = members.findUser(id.user);
  if (!found) return std::nullopt;
  return members[*found];
}

Result<void> mustManaged(const Account& account, std::int64_t group) {
  if (account.getSettings()->isManaged(group)) return {};
  return fail("该群没有托管：只能对托管的群执行这个操作");
}

}  // namespace bw
