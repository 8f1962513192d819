// Protection of the managed groups from ordinary members: every message that is
// not exempt goes through the guards of kGuards, in their order, and the first
// that hits acts and ends the handling:
//   blacklist    a blacklisted poster is removed (at most one attempt a minute
//                per member and group) and never answered;
//   newcomer     a newcomer (joined less than `noLinkMinutes` ago, with the
//                newcomer clock on) posting a card or a link outside the
//                allowed domains;
//   advertising  adKind;
//   flooding     too many messages within the window (spam_check.hpp);
//   repetition   the same raw message too often in a row;
//   banned words the first keyword rule that matches the text is a "ban".
// Acting means deleting the message and posting a warning (punish), or the
// removal. WhatsApp cannot mute one member, so nobody is muted.
//
// Thread safety: as AutoAccount: the tables are read and written while handling
// the frame, without a lock; the actions run later on the account's effects
// executor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The message the guards look at, and what one guard found out about it that a
// later one or the keyword replies need again.
class GuardedMessage {
 public:
  GuardedMessage(AutoAccount& automated, const BlacklistIndex& blacklist, const Frame& frame,
                 const Settings& settings, std::string_view text)
      : automated(automated), blacklist(blacklist), frame(frame), settings(settings), text(text) {}

  AutoAccount& automated;
  const BlacklistIndex& blacklist;
  const Frame& frame;
  const Settings& settings;
  std::string_view text;  // the message without CQ codes; the raw one is the frame's

  // The account's steady time, read once per message.
  SteadyTime now();
  // The poster's flood state, stamped with now (once per message).
  SpamState& spamState();
  // The first enabled keyword rule for this group that matches the text, or null.
  const Rule* firstRule();

 private:
  std::optional<SteadyTime> now_;
  SpamState* spamState_ = nullptr;
  std::optional<const Rule*> firstRule_;
};

// What a guard that hit asks for.
struct GuardHit {
  enum class Act {
    Stop,    // nothing more: the handling ends
    Remove,  // kickLater
    Punish,  // punish with `recall` and `warning`
  };
  Act act = Act::Stop;
  std::string logLine{};  // said under the account's name first; empty: nothing
  bool recall = false;
  std::string warning{};
  ModerationNote note{};
};

// One test on members' messages.
struct Guard {
  std::string_view name;
  // Whether it runs at all under these settings.
  bool (*applies)(const Settings& settings);
  // Its finding; nullopt lets the message go on to the next guard.
  std::optional<GuardHit> (*check)(GuardedMessage& message);
};

// Every guard, in the order they run.
std::span<const Guard> guards();

// Runs the guards on a message; true when one hit (the handling stops).
bool guardMessage(GuardedMessage& message);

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
