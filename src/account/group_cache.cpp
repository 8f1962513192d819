#include "account/group_cache.hpp"

namespace bw {

CachedGroupInfo::CachedGroupInfo(const wa::GroupInfo& info, MemberTables& tables)
    : jid(info.jid),
      name(info.name),
      owner(info.owner),
      topic(info.topic),
      topicId(info.topicId),
      isAnnounce(info.isAnnounce),
      isLocked(info.isLocked),
      isJoinApprovalRequired(info.isJoinApprovalRequired),
      isLidAddressed(info.isLidAddressed),
      created(info.created),
      members(tables.intern(MemberTable(info.participants))) {}

}  // namespace bw
