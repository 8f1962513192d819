// Groups as WhatsApp reports them: the group's information with its participant
// list, pending join requests, and the member and request changes an admin can
// make. Plain values.
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "wa/jid.hpp"

namespace bw::wa {

// One member of a group. `jid` is the identity the group lists the member by
// (phone-number or LID form, as the group's addressing says); `phoneNumber` and
// `lid` are the member's two identities when known (either may be empty).
// `isAdmin` is also set for the super-admin (owner). `error` is 0 except in the
// per-member answers of participant and join-request updates, where it carries
// WhatsApp's code for that member (for example 404: not in the group).
struct GroupParticipant {
  Jid jid;
  Jid phoneNumber;
  Jid lid;
  bool isAdmin = false;
  bool isSuperAdmin = false;
  std::string displayName;
  int error = 0;
};

struct GroupInfo {
  Jid jid;
  std::string name;  // the subject
  Jid owner;
  std::string topic;  // the description
  std::string topicId;
  bool isAnnounce = false;              // only admins may send messages
  bool isLocked = false;                // only admins may edit the group's info
  bool isJoinApprovalRequired = false;  // joining needs an admin's approval
  bool isLidAddressed = false;          // members are listed by LID
  SysTime created{};
  std::vector<GroupParticipant> participants;
};

// A pending request to join a group that needs approval.
struct JoinRequest {
  Jid jid;
  SysTime requestedAt{};
};

enum class ParticipantAction { Add, Remove, Promote, Demote };
enum class JoinRequestAction { Approve, Reject };

// A new group description. Empty ids: no previous id to check, and a new id
// chosen by the backend.
struct TopicChange {
  std::string previousId;
  std::string newId;
  std::string topic;
};

}  // namespace bw::wa
