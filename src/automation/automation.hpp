// The automation of the accounts' groups: every message and membership frame of
// an account passes onEvent, every pending join request onJoinRequest.
//
// onEvent, for a group message (the text is the raw message without CQ codes,
// trimmed): messages of the account's own number are ignored; those of another
// account of this program are only counted (accounts that manage one group
// would otherwise answer each other's replies without end); lead capture
// runs for every group; in managed groups only: the message is counted, the
// protection runs unless the sender is exempt (owner, admin, whitelisted), and
// the first enabled keyword rule allowed in the group that matches acts alone:
// a "reply" rule answers (at most once per `autoReplyCooldown` seconds per rule
// and group), a "ban" rule deletes and warns, except for exempt senders. For a
// join: counted; a blacklisted member is removed and nothing else happens;
// else the newcomer clock starts (when on) and the welcome is posted 2.5 s
// later (timer "welcome"). For a leave: counted.
//
// onJoinRequest answers a request to join a managed group: blacklisted
// requesters are refused whether or not join review is on; with join review on
// every other request is approved; without it, it stays for the group's admins.
//
// Thread safety: onEvent runs on the account's `events` executor and never waits
// on WhatsApp (actions go to the account's effects executor, messages to the
// send gate); onJoinRequest runs in the join-request poll and waits for its
// answer. attach() runs before any frame comes.
#pragma once

#include <map>
#include <memory>

#include "account/account.hpp"
#include "automation/auto_account.hpp"
#include "automation/blacklist_index.hpp"
#include "automation/leads.hpp"
#include "connection/frames.hpp"
#include "content/moderation_log.hpp"
#include "global/global_store.hpp"
#include "settings/settings.hpp"

namespace bw {

// Between a member's joining and their welcome.
inline constexpr Duration kWelcomeDelay = std::chrono::milliseconds(2500);

class Automation {
 public:
  // Actions are recorded in the accounts' logs of `moderation` (none when null).
  // REQUIRES: `global`, `leads` and `moderation` outlive the automation and the
  // accounts, and the runtime the accounts run on has stopped before it is
  // destroyed.
  Automation(const GlobalStore& global, LeadStores& leads, ModerationLogs* moderation = nullptr);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Prepares the automation of an account; frames of accounts never attached
  // are ignored. REQUIRES: called before frames of the account come.
  void attach(Account& account);

  void onEvent(Account& account, const Frame& frame);
  void onJoinRequest(Account& account, const Frame& frame, const Settings& settings);

  // Entry points that hand the frames to this automation.
  FrameSink sink();

  const BlacklistIndex& blacklist() const { return blacklist_; }
  // Actions the automation has handed on for an account so far.
  std::uint64_t effectsAsked(const Account& account) const;

 private:
  void onMessage(AutoAccount& automated, const Frame& frame, const Settings& settings);
  // Whether `user` is the number of one of the attached accounts.
  bool isOwnAccount(std::int64_t user) const;
  void onJoin(AutoAccount& automated, const Frame& frame, const Settings& settings);
  AutoAccount* find(const Account& account) const;

  BlacklistIndex blacklist_;
  LeadStores& leads_;
  ModerationLogs* const moderation_;
  std::map<const Account*, std::unique_ptr<AutoAccount>> accounts_;  // filled before frames come
};

// A message's text without its CQ codes, trimmed.
std::string plainText(std::string_view raw);

}  // namespace bw
