// The group and contact directory: the numbers that name groups and users above
// the connection layer, the account's caches that turn group numbers back into
// WhatsApp identities, cached group information and group list (fresh for 5
// minutes), member lookups and the managed-group guard.
//
// Group number: SHA-256 of the group identity's user part, first 8 bytes read
// big-endian, low 52 bits kept (so it survives a JavaScript number). User
// number: the phone number, else the LID number (see userNum).
//
// Cached group information is shared: accounts that see the same members hold
// one member table (account/group_cache.hpp). A record is never changed; a
// fetch makes a new one, seen by the account that fetched it, while another
// account keeps the record it had until it fetches too.
//
// Thread-safe: the caches are touched only under the account lock, which is
// never held while asking WhatsApp (two callers missing the cache at once both
// ask; the later answer wins).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/group_cache.hpp"
#include "core/error.hpp"
#include "wa/client.hpp"
#include "wa/group.hpp"
#include "wa/jid.hpp"

namespace bw {

inline constexpr Duration kGroupInfoFresh = std::chrono::minutes(5);

// Joined groups in WhatsApp's order.
using GroupList = std::vector<std::shared_ptr<const CachedGroupInfo>>;

// The group number of a group identity (always below 2^52).
std::int64_t groupNumber(const wa::Jid& group);

// A user part read as a decimal number; 0 when it is empty, not all ASCII
// digits, or too large.
std::int64_t decimalUser(std::string_view user);

// The account's current client, or null.
std::shared_ptr<wa::Client> client(const Account& account);

// The user number of `id`, with `alt` the same person's other identity when
// known: a phone-number identity's number; else a phone-number `alt`'s number;
// else, for a LID, the phone number the session store maps it to (3 s limit);
// else the identity's own user part (a LID's number). 0 means no user.
std::int64_t userNum(const Account& account, const wa::Jid& id, const wa::Jid& alt = {});

// The number of a group that a message came from; the identity is stored as
// that number's when none is yet.
std::int64_t seenGroup(Account& account, const wa::Jid& group);

// Stores the group's identity and information (fetched now); returns its number.
std::int64_t rememberGroup(Account& account, const wa::GroupInfo& info);

// The identity of a group number, loading the group list once when unknown.
// Fails with "这个号不在该群里（或群列表还没加载好）".
[[nodiscard]] Result<wa::Jid> groupJID(Account& account, std::int64_t group);

// Every joined group, asked from WhatsApp (30 s limit) and remembered, with the
// list's order. Fails with "<name> 未连接" without a connected client.
[[nodiscard]] Result<GroupList> loadGroups(Account& account);

// The joined groups: while the list loaded last is less than 5 minutes old and
// no group outside it has been remembered since, from the cache, where a group
// whose entry a change dropped is asked for alone (groupInfo; when that fails,
// or more than 8 were dropped, the whole list is loaded); else, or with
// `refresh`, loadGroups. Fails as loadGroups does without a connected client,
// cache or not.
[[nodiscard]] Result<GroupList> joinedGroups(Account& account, bool refresh = false);

// The group's information: the cached one when fetched less than 5 minutes ago
// and `refresh` is off, else asked from WhatsApp (20 s limit) and remembered.
// Without a client "未连接"; WhatsApp's errors unchanged.
[[nodiscard]] Result<std::shared_ptr<const CachedGroupInfo>> groupInfo(Account& account,
                                                                       std::int64_t group,
                                                                       bool refresh = false);

// The member of a group with that user number (by any of its identities), from
// the cached information and, when not found there, once more from freshly
// fetched information. Nothing when not found or the group cannot be read.
std::optional<wa::GroupParticipant> participant(Account& account, std::int64_t group,
                                                std::int64_t user);

// The member of a group whose identity (phone-number or LID form) has the same
// user part as `id`, from the information groupInfo gives without refresh.
std::optional<wa::GroupParticipant> participantCached(Account& account, std::int64_t group,
                                                      const wa::Jid& id);

// Fails with "该群没有托管：只能对托管的群执行这个操作" unless the group is managed
// in the account's current settings.
[[nodiscard]] Result<void> mustManaged(const Account& account, std::int64_t group);

}  // namespace bw
