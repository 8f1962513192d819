// A group's information as an account's cache keeps it: the group's own fields
// as WhatsApp reported them, with its members in a MemberTable shared with every
// account that sees the same members, and when it was fetched.
//
// Thread safety: a CachedGroupInfo is never changed after it is made (a newer
// fetch makes a new one), so a holder may keep reading it without any lock; the
// account's cache map that holds CachedGroup entries is guarded by the account
// lock.
#pragma once

#include <memory>
#include <string>

#include "account/member_table.hpp"
#include "core/clock.hpp"
#include "wa/group.hpp"
#include "wa/jid.hpp"

namespace bw {

struct CachedGroupInfo {
  // `info`'s fields, its participants as the table `tables` holds for them.
  CachedGroupInfo(const wa::GroupInfo& info, MemberTables& tables);

  wa::Jid jid;
  std::string name;  // the subject
  wa::Jid owner;
  std::string topic;  // the description
  std::string topicId;
  bool isAnnounce = false;
  bool isLocked = false;
  bool isJoinApprovalRequired = false;
  bool isLidAddressed = false;
  SysTime created{};
  std::shared_ptr<const MemberTable> members;  // never null
};

struct CachedGroup {
  std::shared_ptr<const CachedGroupInfo> info;  // never null
  SteadyTime at;                                // when it was fetched
};

}  // namespace bw
