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

// Whether an identity's user part is `user` (its decimal text is `digits`);
// compares text, and parses only user parts with leading zeros.
bool isNumber(std::string_view part, std::string_view digits, std::int64_t user) {
  if (part == digits) return true;
  return part.size() > 1 && part.front() == '0' && decimalUser(part) == user;
}

std::optional<wa::GroupParticipant> findUser(const Account& account, const wa::GroupInfo& info,
                                             std::int64_t user) {
  // The identities the group lists come first; only members known by nothing but
  // a LID need the store to tell their phone number, which costs a query each.
  const std::string digits = std::to_string(user);
  for (const auto& m : info.participants) {
    if (isNumber(m.jid.user, digits, user) || isNumber(m.phoneNumber.user, digits, user) ||
        isNumber(m.lid.user, digits, user)) {
      return m;
    }
  }
  for (const auto& m : info.participants) {
    bool phoneKnown = m.phoneNumber.isUser() && !m.phoneNumber.user.empty();
    if (m.jid.isLid() && !phoneKnown && userNum(account, m.jid) == user) return m;
  }
  return std::nullopt;
}

std::shared_ptr<const MemberIndex> indexMembers(const wa::GroupInfo& info) {
  auto index = std::make_shared<MemberIndex>();
  index->reserve(info.participants.size() * 2);
  for (std::size_t i = 0; i < info.participants.size(); ++i) {
    const auto& m = info.participants[i];
    index->try_emplace(m.jid.user, i);
    if (!m.lid.user.empty()) index->try_emplace(m.lid.user, i);
    if (!m.phoneNumber.user.empty()) index->try_emplace(m.phoneNumber.user, i);
  }
  return index;
}

CachedGroup remember(Account& account, std::shared_ptr<const wa::GroupInfo> info) {
  std::int64_t number = groupNumber(info->jid);
  CachedGroup entry{info, indexMembers(*info), account.clock().steadyNow()};
  std::lock_guard g(account.mu);
  account.wa.groups[number] = info->jid;
  account.wa.ginfo[number] = entry;
  return entry;
}

// The group's cached entry when fresh and `refresh` is off, else its
// information asked from WhatsApp and remembered.
Result<CachedGroup> groupEntry(Account& account, std::int64_t group, bool refresh) {
  if (!refresh) {
    std::lock_guard g(account.mu);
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
  return remember(account, std::make_shared<const wa::GroupInfo>(std::move(*info)));
}

}  // namespace

std::int64_t groupNumber(const wa::Jid& group) {
  Sha256Digest md = sha256(group.user);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | md[i];
  return static_cast<std::int64_t>(n & ((std::uint64_t{1} << 52) - 1));
}

std::int64_t decimalUser(std::string_view user) {
  if (user.empty()) return 0;
  std::int64_t n = 0;
  for (char c : user) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::shared_ptr<wa::Client> client(const Account& account) {
  std::lock_guard g(account.mu);
  return account.wa.cli;
}

std::int64_t userNum(const Account& account, const wa::Jid& id, const wa::Jid& alt) {
  if (id.isUser()) return decimalUser(id.user);
  if (alt.isUser() && !alt.user.empty()) return decimalUser(alt.user);
  if (id.isLid()) {
    if (auto cli = client(account)) {
      auto phone = cli->store()->phoneForLid(account.deadline(kLidLookupLimit), id);
      if (phone && !phone->user.empty()) return decimalUser(phone->user);
    }
  }
  return decimalUser(id.user);
}

std::int64_t seenGroup(Account& account, const wa::Jid& group) {
  {
    std::lock_guard g(account.mu);
    auto known = account.wa.groupNumbers.find(group.user);
    if (known != account.wa.groupNumbers.end()) return known->second;
  }
  std::int64_t number = groupNumber(group);
  std::lock_guard g(account.mu);
  account.wa.groups.try_emplace(number, group);
  account.wa.groupNumbers.try_emplace(group.user, number);
  return number;
}

std::int64_t rememberGroup(Account& account, const wa::GroupInfo& info) {
  remember(account, std::make_shared<const wa::GroupInfo>(info));
  return groupNumber(info.jid);
}

Result<wa::Jid> groupJID(Account& account, std::int64_t group) {
  auto lookup = [&]() -> std::optional<wa::Jid> {
    std::lock_guard g(account.mu);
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

Result<std::vector<wa::GroupInfo>> loadGroups(Account& account) {
  auto cli = client(account);
  if (!cli || !cli->isConnected()) return failf("{} 未连接", account.name);
  auto groups = cli->joinedGroups(account.deadline(kGroupListLimit));
  if (!groups) return std::unexpected(groups.error());
  for (const auto& info : *groups) rememberGroup(account, info);
  return groups;
}

Result<std::shared_ptr<const wa::GroupInfo>> groupInfo(Account& account, std::int64_t group,
                                                       bool refresh) {
  auto entry = groupEntry(account, group, refresh);
  if (!entry) return std::unexpected(entry.error());
  return entry->info;
}

std::optional<wa::GroupParticipant> participant(Account& account, std::int64_t group,
                                                std::int64_t user) {
  if (auto info = groupInfo(account, group)) {
    if (auto found = findUser(account, **info, user)) return found;
  }
  if (auto info = groupInfo(account, group, true)) return findUser(account, **info, user);
  return std::nullopt;
}

std::optional<wa::GroupParticipant> participantCached(Account& account, std::int64_t group,
                                                      const wa::Jid& id) {
  auto entry = groupEntry(account, group, false);
  if (!entry) return std::nullopt;
  auto found = entry->members->find(id.user);
  if (found == entry->members->end()) return std::nullopt;
  return entry->info->participants[found->second];
}

Result<void> mustManaged(const Account& account, std::int64_t group) {
  if (account.getSettings()->isManaged(group)) return {};
  return fail("该群没有托管：只能对托管的群执行这个操作");
}

}  // namespace bw
