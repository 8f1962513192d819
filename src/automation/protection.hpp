// Protection of the managed groups from ordinary members: for every message that
// is not exempt, in this order, the first hit acts and ends the handling:
//   1. a blacklisted poster is removed (at most one attempt a minute per member
//      and group) and never answered;
//   2. a newcomer (joined less than `noLinkMinutes` ago, with the newcomer
//      clock on) posting a card or a link outside the allowed domains;
//   3. advertising (adKind);
//   4. flooding (checkSpam).
// Acting means deleting the message and posting a warning (punish), or the
// removal. WhatsApp cannot mute one member, so nobody is muted.
//
// Thread safety: as AutoAccount: the tables are read and written while handling
// the frame, without a lock; the actions run later on the account's effects
// executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/auto_account.hpp"
#include "automation/blacklist_index.hpp"
#include "automation/moderation.hpp"
#include "automation/spam_check.hpp"
#include "connection/frames.hpp"
#include "settings/settings.hpp"

namespace bw {

// Between two removal attempts for one blacklisted poster in one group.
inline constexpr Duration kKickRetry = std::chrono::seconds(60);

// Runs the four tests on a message; true when one acted (the handling stops).
// `text` is the message without CQ codes; the raw message is the frame's.
bool guardMessage(AutoAccount& automated, const BlacklistIndex& blacklist, const Frame& frame,
                  const Settings& settings, std::string_view text);

// The flooding test (spam_check.hpp) of one message of `user` in `group`, on
// the member's state in `automated`, as of the account's clock.
SpamHit checkSpam(AutoAccount& automated, const AntiSpamCfg& section, std::int64_t group,
                  std::int64_t user, std::string_view raw);

// Deletes the frame's message when `recall` is set (action "delete_msg", 15 s;
// a failure logs "撤回失败：…"), then posts pickReply/fillTemplate of
// `warning` when that is not empty. A warning the send gate refuses is logged
// and dropped; other send failures are ignored. Both actions are recorded
// with `note`.
void punish(AutoAccount& automated, const Frame& frame, bool recall, std::string_view warning,
            ModerationNote note);

// Removes a blacklisted member from a group on the effects executor, and
// records the removal with `note`.
void kickLater(AutoAccount& automated, std::int64_t group, std::int64_t user, ModerationNote note);

}  // namespace bw
