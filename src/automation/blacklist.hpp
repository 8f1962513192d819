// The program-wide blacklist in the managed groups: the check, the removal of a
// blacklisted member from one group, and the operator's sweep that removes a
// member from every managed group of every connected account.
//
// Thread safety: any thread. Removals go through the action interface, so they
// take only the locks it takes; a sweep holds no lock between its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "account/accounts.hpp"
#include "content/moderation_log.hpp"
#include "core/fields.hpp"
#include "global/global_store.hpp"

namespace bw {

// One group in which a sweep found the member.
struct SweepResult {
  std::string account;  // display name of the account that acted
  std::int64_t gid = 0;
  bool ok = false;
  std::string err{};  // the action's error when the removal failed

  static constexpr auto jsonFields() {
    return std::tuple{field("account", &SweepResult::account), field("gid", &SweepResult::gid),
                      field("ok", &SweepResult::ok), field("err", &SweepResult::err, kOmitEmpty)};
  }
};

inline constexpr Duration kSweepPause = std::chrono::milliseconds(300);

// Whether a positive user number is on the current blacklist.
bool isBlacklisted(const GlobalStore& global, std::int64_t user);

// Removes a blacklisted member from a group (action "set_group_kick", 15 s) and
// logs the outcome under the account's name; returns it for the record (the
// log line has said what failed).
Result<void> kickBlacklisted(Account& account, std::int64_t group, std::int64_t user);

// For each connected account in configuration order and each of its managed
// groups in order: when the member is found there (action
// "get_group_member_info", 10 s), removes them ("set_group_kick", 15 s), notes
// the outcome and pauses 300 ms. Returns the rows in that order; empty when the
// member was found nowhere. Ends early, with the rows so far, when `stop` is
// requested. Each removal is recorded in the account's log of `logs`, when given.
std::vector<SweepResult> sweepBlacklisted(const Accounts& accounts, std::int64_t user,
                                          std::stop_token stop = {},
                                          ModerationLogs* logs = nullptr);

}  // namespace bw
