// A group's member list as the group cache keeps it: packed, immutable, and
// shared by every account that sees the same members (MemberTables hands out one
// table per distinct content), so ten accounts in one group of 500 hold its
// members once. A member costs about 60 bytes (three identities, name, roles,
// its place in the lookup by user part) instead of a wa::GroupParticipant's 260
// and an index node per identity.
//
// A member reads back exactly as WhatsApp listed it, except `error`, which is
// always 0 (it belongs to the answers of member changes, not to group
// information).
//
// Thread safety: a MemberTable is never changed after it is made, so any number
// of threads may read one. MemberTables is thread-safe; its lock is held only
// while looking up and storing a table, never while calling out, so it may be
// taken with or without any other lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "wa/group.hpp"

namespace bw {

class MemberTable {
 public:
  // The members in the order given.
  explicit MemberTable(const std::vector<wa::GroupParticipant>& members);

  std::size_t size() const { return members_.size(); }
  // The i-th member. REQUIRES: i < size().
  wa::GroupParticipant operator[](std::size_t i) const;
  bool isAdmin(std::size_t i) const { return (members_[i].flags & kAdmin) != 0; }
  bool isSuperAdmin(std::size_t i) const { return (members_[i].flags & kSuperAdmin) != 0; }

  // The first member listed under an identity (its own, its LID or its phone
  // number) whose user part is `user`.
  std::optional<std::size_t> findUser(std::string_view user) const;
  // The first member with an identity whose user part is the decimal text of
  // `number`, or that text with leading zeros.
  std::optional<std::size_t> findNumber(std::int64_t number) const;

  // Equal tables hold the same members in the same order.
  friend bool operator==(const MemberTable& a, const MemberTable& b);
  std::size_t hash() const { return hash_; }

 private:
  // The three identities of a member, in this order.
  enum Which : std::uint8_t { kListed, kPhone, kLid };
  static constexpr std::uint8_t kAdmin = 1;
  static constexpr std::uint8_t kSuperAdmin = 2;

  // A user part: a plain decimal number (no leading zero, at most 18 digits) as
  // itself; any other text as kText | size << 32 | its offset in text_.
  static constexpr std::uint64_t kText = std::uint64_t{1} << 63;

  struct Member {
    std::uint64_t user[3];
    std::uint16_t server[3];  // index in servers_
    std::uint16_t device[3];
    std::uint8_t agent[3];
    std::uint8_t flags;
    std::uint32_t nameAt;
    std::uint32_t nameSize;
  };

  std::uint64_t packUser(std::string_view user);
  std::uint16_t packServer(std::string_view server);
  std::string_view text(std::uint64_t packed) const;
  wa::Jid identity(const Member& m, Which which) const;
  // Orders user parts: numbers by value before texts by their bytes.
  int compareUser(std::uint64_t packed, std::uint64_t wanted, std::string_view wantedText) const;

  std::vector<Member> members_;
  // Entries member << 2 | Which, ordered by that identity's user part and then
  // by member: the listed identity of every member, its LID and phone number
  // when not empty and not the same user part again.
  std::vector<std::uint32_t> byUser_;
  std::string text_;                  // user parts that are not plain numbers, and names
  std::vector<std::string> servers_;  // distinct servers, "" first
  std::size_t hash_ = 0;
};

// Hands out one shared table per distinct member list. Tables are held weakly:
// one lives as long as some cache holds it.
class MemberTables {
 public:
  // A table equal to `table`: one handed out before and still alive, else this one.
  std::shared_ptr<const MemberTable> intern(MemberTable table);
  // Tables held: alive, or dead and not yet dropped (dead ones are dropped when
  // this count has doubled since the last time).
  std::size_t size() const;

 private:
  mutable Mutex mu_;
  std::unordered_multimap<std::size_t, std::weak_ptr<const MemberTable>> byHash_ BW_GUARDED_BY(mu_);
  std::size_t sweepAt_ BW_GUARDED_BY(mu_) = 64;  // entries at which dead ones are dropped
};

}  // namespace bw
