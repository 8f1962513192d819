#include "actions/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "actions/explain.hpp"
#include "actions/pacing.hpp"
#include "actions/private.hpp"
#include "actions/send.hpp"
#include "connection/directory.hpp"
#include "connection/frames.hpp"

namespace bw {

namespace {

// Upper bound on the entries friendListAction returns.
constexpr std::size_t kMaxFriends = 5000;

// What one action works with.
struct Ctx {
  // The references point at the arguments and locals of call(), so a Ctx must not outlive the
  // handler's run.
  Account& account;
  wa::Client& cli;
  const Params& params;
  const Deadline& deadline;  // from the call's time limit
  // The same limit as a length of time, for sendGroupMsg, which takes that in place of a deadline.
  Duration limit;
};

// Adapts a call without a value to the handlers' result: success becomes an empty object, an error
// passes through unchanged.
Result<Json> done(const Result<void>& result) {
  if (!result) return std::unexpected(result.error());
  return Json::object();
}

Result<Json> explained(const Error& error) { return std::unexpected(explainErr(error)); }

std::int64_t groupParam(const Ctx& c) { return numberParam(c.params, "group_id"); }

std::int64_t selfID(const Account& account) {
  MutexLock g(account.mu);
  return account.selfID;
}

void forgetGroupInfo(Account& account, std::int64_t group) {
  MutexLock g(account.mu);
  account.wa.ginfo.erase(group);
}

// The identity of a managed group.
Result<wa::Jid> managedGroup(Ctx& c, std::int64_t group) {
  // The managed check comes first, so an unmanaged group is refused before its identity is looked
  // up.
  if (auto managed = mustManaged(c.account, group); !managed) {
    return std::unexpected(managed.error());
  }
  return groupJID(c.account, group);
}

// The message id as a frame carries it: a JSON string, or the text itself.
std::string messageIdParam(const Params& params) {
  auto it = params.find("message_id");
  if (it == params.end()) return {};
  if (const auto* raw = std::get_if<RawJson>(&it->second)) {
    // Raw JSON counts only when it is a string. A number, or text that doesn't parse, gives "",
    // which deleteMsgAction then rejects for lack of separators.
    auto parsed = parseJson(raw->text);
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return {};
}

Result<Json> sendGroupMsgAction(Ctx& c) {
  std::int64_t group = groupParam(c);
  if (auto managed = mustManaged(c.account, group); !managed) {
    return std::unexpected(managed.error());
  }
  return done(sendGroupMsg(c.account, group, textParam(c.params, "message"), c.limit,
                           SendPriority::Outreach));
}

Result<Json> sendPrivateMsgAction(Ctx& c) {
  return done(sendPrivate(c.account, numberParam(c.params, "user_id"),
                          textParam(c.params, "message"), SendPriority::Outreach));
}

Result<Json> uploadGroupFileAction(Ctx& c) {
  std::int64_t group = groupParam(c);
  if (auto managed = mustManaged(c.account, group); !managed) {
    return std::unexpected(managed.error());
  }
  return done(sendDocument(c.account, group, textParam(c.params, "file"),
                           textParam(c.params, "name"), c.deadline, SendPriority::Outreach));
}

Result<Json> deleteMsgAction(Ctx& c) {
  std::string id = messageIdParam(c.params);
  // The id has the form "chat|sender|message". For "g|s|AB" the separators are at 1 and 3, giving
  // "g", "s" and "AB". Only the first two bars split, so any further ones stay in the message
  // part.
  auto first = id.find('|');
  auto second = first == std::string::npos ? first : id.find('|', first + 1);
  if (second == std::string::npos) return fail("消息编号无效");
  auto chat = wa::parseJid(std::string_view(id).substr(0, first));
  auto sender = wa::parseJid(std::string_view(id).substr(first + 1, second - first - 1));
  if (!chat || !sender) return fail("消息编号无效");
  // The group is taken from the message id itself, so the check covers the very chat the
  // revocation is sent to.
  if (auto managed = mustManaged(c.account, groupNumber(*chat)); !managed) {
    return std::unexpected(managed.error());
  }
  // Compared by user number, as the sender's identity may be written in another form than the
  // account's own.
  bool fromMe = userNum(c.account, *sender) == selfID(c.account);
  auto revoke = wa::buildRevoke(*chat, *sender, id.substr(second + 1), fromMe);
  if (auto sent = c.cli.sendMessage(c.deadline, *chat, revoke); !sent) {
    return explained(sent.error());
  }
  return Json::object();
}

Result<Json> kickAction(Ctx& c) {
  std::int64_t group = groupParam(c);
  std::int64_t user = numberParam(c.params, "user_id");
  if (auto managed = mustManaged(c.account, group); !managed) {
    return std::unexpected(managed.error());
  }
  if (user == selfID(c.account)) return fail("不能移出自己");
  auto chat = groupJID(c.account, group);
  if (!chat) return std::unexpected(chat.error());
  // Numbers of 0 or below count as not found without a lookup. The member's stored jid is what the
  // removal below needs, since the caller gives only a number.
  auto member = user > 0 ? participant(c.account, group, user) : std::nullopt;
  if (!member) return fail("成员不在群里");
  // Pause and removal share one deadline, so time spent here is taken from the removal.
  humanPause(c.account, c.deadline);
  auto answers =
      c.cli.updateParticipants(c.deadline, *chat, {member->jid}, wa::ParticipantAction::Remove);
  if (!answers) return explained(answers.error());
  // The request can succeed as a whole while a member's removal is refused, so each answer's own
  // code is checked; the first non-zero one ends the action with the stored group info left in
  // place.
  for (const auto& answer : *answers) {
    if (answer.error != 0) {
      return failf("移出失败（错误码 {}），请确认本号是群管理员", answer.error);
    }
  }
  forgetGroupInfo(c.account, group);
  return Json::object();
}

Result<Json> wholeBanAction(Ctx& c) {
  auto chat = managedGroup(c, groupParam(c));
  if (!chat) return std::unexpected(chat.error());
  if (auto set = c.cli.setAnnounce(c.deadline, *chat, boolParam(c.params, "enable")); !set) {
    return explained(set.error());
  }
  return Json::object();
}

Result<Json> groupNoticeAction(Ctx& c) {
  std::int64_t group = groupParam(c);
  auto chat = managedGroup(c, group);
  if (!chat) return std::unexpected(chat.error());
  wa::TopicChange change;
  change.topic = textParam(c.params, "content");
  if (auto set = c.cli.setTopic(c.deadline, *chat, change); !set) return explained(set.error());
  forgetGroupInfo(c.account, group);
  return Json::object();
}

Result<Json> addRequestAction(Ctx& c) {
  auto chat = groupJID(c.account, groupParam(c));
  if (!chat) return std::unexpected(chat.error());
  auto it = c.params.find("jid");
  // Must hold a wa::Jid: get_if yields null for any other kind of value, so an identity passed as
  // text is refused like a missing one.
  const wa::Jid* requester = it == c.params.end() ? nullptr : std::get_if<wa::Jid>(&it->second);
  if (requester == nullptr || requester->server.empty()) return fail("缺少申请人");
  auto action = boolParam(c.params, "approve") ? wa::JoinRequestAction::Approve
                                               : wa::JoinRequestAction::Reject;
  if (auto answered = c.cli.updateJoinRequests(c.deadline, *chat, {*requester}, action);
      !answered) {
    return explained(answered.error());
  }
  return Json::object();
}

Result<Json> groupInfoAction(Ctx& c) {
  auto info = groupInfo(c.account, groupParam(c));
  if (!info) return std::unexpected(info.error());
  Json out = Json::object();
  out["group_name"] = (*info)->name;
  out["member_count"] = (*info)->members->size();
  return out;
}

Result<Json> groupListAction(Ctx& c) {
  auto groups = joinedGroups(c.account, boolParam(c.params, "no_cache"));
  if (!groups) return std::unexpected(groups.error());
  const std::int64_t self = selfID(c.account);
  Json out = Json::array();
  for (const auto& info : *groups) {
    Json g = Json::object();
    g["group_id"] = groupNumber(info->jid);
    g["group_name"] = info->name;
    g["member_count"] = info->members->size();
    // What the panel shows beside a group: its description (the editor starts
    // from it) and the account's own rights there (moderation needs an admin).
    g["description"] = info->topic;
    if (auto at = info->members->findNumber(self)) {
      const MemberTable& members = *info->members;
      g["self_role"] = members.isSuperAdmin(*at) ? "owner"
                       : members.isAdmin(*at)    ? "admin"
                                                 : "member";
    }
    out.push_back(std::move(g));
  }
  return out;
}

Result<Json> memberInfoAction(Ctx& c) {
  std::int64_t user = numberParam(c.params, "user_id");
  // Works as a membership test: the reply merely repeats the number once the member is found.
  if (user <= 0 || !participant(c.account, groupParam(c), user)) return fail("成员不在群里");
  Json out = Json::object();
  out["user_id"] = user;
  return out;
}

Result<Json> memberListAction(Ctx& c) {
  std::int64_t group = groupParam(c);
  auto info = groupInfo(c.account, group, true);
  if (!info) return std::unexpected(info.error());
  const std::int64_t since = c.account.act.since();
  Json out = Json::array();
  const MemberTable& members = *(*info)->members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    wa::GroupParticipant m = members[i];
    std::int64_t user = userNum(c.account, m.jid, m.phoneNumber);
    std::string nickname = displayName(c.account, m.jid);
    if (nickname.empty() && !m.phoneNumber.empty())
      nickname = displayName(c.account, m.phoneNumber);
    Json member = Json::object();
    member["card"] = "";
    member["join_time"] = since;
    if (std::int64_t last = c.account.act.lastMsgTime(group, user); last > 0) {
      member["last_sent_time"] = last;
    }
    member["nickname"] = nickname;
    member["role"] = m.isSuperAdmin ? "owner" : m.isAdmin ? "admin" : "member";
    member["user_id"] = user;
    out.push_back(std::move(member));
  }
  return out;
}

Result<Json> loginInfoAction(Ctx& c) {
  Json out = Json::object();
  MutexLock g(c.account.mu);
  out["nickname"] = c.account.nickname;
  out["user_id"] = c.account.selfID;
  return out;
}

Result<Json> friendListAction(Ctx& c) {
  auto contacts = c.cli.store()->contacts(c.deadline);
  if (!contacts) return std::unexpected(contacts.error());
  Json out = Json::array();
  for (const auto& contact : *contacts) {
    // Counts the entries added, not the contacts looked at, so skipped contacts don't use up the
    // limit.
    if (out.size() >= kMaxFriends) break;
    const wa::ContactInfo& info = contact.info;
    // A contact needs a full name or a push name; with just one of them it is listed and the other
    // field is empty.
    if (!contact.jid.isUser() || (info.fullName.empty() && info.pushName.empty())) continue;
    Json f = Json::object();
    f["nickname"] = info.pushName;
    f["remark"] = info.fullName;
    f["user_id"] = decimalUser(contact.jid.user);
    out.push_back(std::move(f));
  }
  return out;
}

struct Action {
  std::string_view name;
  // A plain function pointer, which lets captureless lambdas stand in the table beside the named
  // handlers.
  Result<Json> (*run)(Ctx&);
};

// Searched from the top by exact name; a new handler can be called only once it is listed here.
// The last entries return a fixed error, so the caller learns the reason instead of getting the
// general answer for unknown actions.
constexpr Action kActions[] = {
    {"send_group_msg", sendGroupMsgAction},
    {"send_private_msg", sendPrivateMsgAction},
    {"upload_group_file", uploadGroupFileAction},
    {"delete_msg", deleteMsgAction},
    {"set_group_kick", kickAction},
    {"set_group_whole_ban", wholeBanAction},
    {"_send_group_notice", groupNoticeAction},
    {"set_group_add_request", addRequestAction},
    {"get_group_info", groupInfoAction},
    {"get_group_list", groupListAction},
    {"get_group_member_info", memberInfoAction},
    {"get_group_member_list", memberListAction},
    {"get_login_info", loginInfoAction},
    {"get_friend_list", friendListAction},
    {"set_group_ban",
     [](Ctx&) -> Result<Json> {
       return fail("WhatsApp 没有“禁言单个成员”的功能（只能开启“仅管理员可发言”）");
     }},
    {"set_group_card", [](Ctx&) -> Result<Json> { return fail("WhatsApp 没有群名片"); }},
    {"get_stranger_info", [](Ctx&) -> Result<Json> { return fail("WhatsApp 无法查询陌生人资料"); }},
};

}  // namespace

Result<Json> call(Account& account, std::string_view action, const Params& params, Duration limit) {
  Deadline deadline = account.deadline(limit);
  std::shared_ptr<wa::Client> cli;
  bool connected = false;
  {
    MutexLock g(account.mu);
    cli = account.wa.cli;
    connected = account.connected;
  }
  if (!cli || !connected || !cli->isConnected()) return failf("{} 未连接", account.name);
  for (const auto& a : kActions) {
    if (a.name == action) {
      Ctx c{account, *cli, params, deadline, limit};
      return a.run(c);
    }
  }
  return failf("未实现的动作：{}", action);
}

}  // namespace bw
