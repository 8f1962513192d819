// The action interface: every automation and most panel operations act on
// WhatsApp through call(), with an action name and parameters in the style of
// OneBot 11 and a time limit. Actions that WhatsApp has no equivalent for fail
// with a fixed explanation. The sends here are outreach to the send governor
// (only broadcasts, notices and reminders send through call()).
//
//   send_group_msg        group_id, message        managed  sendGroupMsg (limit + 30 s)
//   send_private_msg      user_id (0: self), message         sendPrivate (own 30 s)
//   upload_group_file     group_id, file, name     managed  sendDocument
//   delete_msg            message_id "chat|sender|id" (RawJson or text), managed group
//   set_group_kick        group_id, user_id        managed  removes the member
//   set_group_whole_ban   group_id, enable         managed  admins-only posting
//   _send_group_notice    group_id, content        managed  the group description
//   set_group_add_request group_id, jid (wa::Jid), approve  answers a join request
//   get_group_info        group_id                 {"group_name","member_count"}
//   get_group_list        no_cache                 [{"group_id","group_name","member_count"}]
//                         (the cached list while fresh, unless no_cache: joinedGroups)
//   get_group_member_info group_id, user_id        {"user_id"}
//   get_group_member_list group_id                 [{"card","join_time","last_sent_time"?,
//                                                    "nickname","role","user_id"}]
//   get_login_info                                 {"nickname","user_id"}
//   get_friend_list                                [{"nickname","remark","user_id"}] (<= 5000)
//   set_group_ban, set_group_card, get_stranger_info: always fail.
// Results are JSON; actions with nothing to return answer {}; object keys are
// in alphabetical order. Other parameters (such as "no_cache" of
// get_group_member_list, which always fetches, and "reject_add_request") are
// ignored.
//
// The result is a JSON value (core/json.hpp); code that holds one includes
// <nlohmann/json.hpp>.
//
// Thread safety: any number of calls may run at once for one account. The
// account lock is taken only for short reads; sends are spaced by the send gate.
#pragma once

#include <string_view>

#include "account/account.hpp"
#include "actions/params.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace bw {

// Runs one action. The time limit bounds the action's WhatsApp requests from the
// moment of the call (sends add their own margin, see above). Fails with
// "<name> 未连接" while the account is not connected, with the managed-group
// guard's text for a group that is not managed, with "未实现的动作：<name>" for
// an unknown action, and with the action's own errors.
[[nodiscard]] Result<Json> call(Account& account, std::string_view action, const Params& params,
                                Duration limit);

}  // namespace bw
