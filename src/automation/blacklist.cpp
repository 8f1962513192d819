/*
 * Checks numbers against the global blacklist and removes listed members from groups. Both
 * kickBlacklisted and sweepBlacklisted go through kick and logKick, so a removal has the same time
 * limit and log lines either way. The calls wait for their answers, so a sweep lasts as long as
 * its lookups, removals and pauses together.
 */
#include "automation/blacklist.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "automation/moderation.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

constexpr Duration kMemberLookupLimit = 10s;
constexpr Duration kKickLimit = 15s;

Result<Json> kick(Account& account, std::int64_t group, std::int64_t user) {
  return call(account, "set_group_kick",
              Params{{"group_id", group}, {"user_id", user}, {"reject_add_request", true}},
              kKickLimit);
}

void logKick(const Account& account, std::int64_t group, std::int64_t user,
             const Result<Json>& kicked) {
  if (kicked) {
    account.say("[{}] 已移出黑名单成员 {}", group, user);
  } else {
    account.say("[{}] 移出黑名单成员 {} 失败：{}", group, user, kicked.error());
  }
}

}  // namespace

bool isBlacklisted(const GlobalStore& global, std::int64_t user) {
  // Numbers of zero or below never count as listed, whatever the list holds.
  if (user <= 0) return false;
  auto g = global.getGlobal();
  return std::ranges::any_of(g->blacklist, [user](const BlackEntry& e) { return e.qq == user; });
}

// Neither checks the blacklist nor writes a moderation record; both are left to the caller.
Result<void> kickBlacklisted(Account& account, std::int64_t group, std::int64_t user) {
  auto kicked = kick(account, group, user);
  logKick(account, group, user, kicked);
  if (!kicked) return std::unexpected(kicked.error());
  return {};
}

std::vector<SweepResult> sweepBlacklisted(const Accounts& accounts, std::int64_t user,
                                          std::stop_token stop, ModerationLogs* logs) {
  std::vector<SweepResult> rows;
  for (const auto& account : accounts.all()) {
    auto settings = account->getSettings();
    bool connected = false;
    {
      // The lock covers only the copying of the flag, because the calls below can wait up to 10 s
      // and 15 s.
      MutexLock g(account->mu);
      connected = account->connected;
    }
    if (!connected) continue;
    for (std::int64_t group : settings->managedGroups) {
      // A stop between groups returns the rows gathered so far, so removals already made are still
      // reported.
      if (stop.stop_requested()) return rows;
      auto found = call(*account, "get_group_member_info",
                        Params{{"group_id", group}, {"user_id", user}, {"no_cache", true}},
                        kMemberLookupLimit);
      // Any failed lookup skips the group without a row, so a timeout looks the same as a user who
      // is not a member.
      if (!found) continue;
      auto kicked = kick(*account, group, user);
      logKick(*account, group, user, kicked);
      if (logs != nullptr) {
        ModerationNote note{.group = group, .user = user, .kind = "sweep"};
        if (found->is_object()) {
          auto name = found->find("nickname");
          if (name != found->end() && name->is_string()) note.memberName = name->get<std::string>();
        }
        recordAction(*account, logs->find(account->id), note, "remove",
                     kicked ? nullptr : &kicked.error());
      }
      rows.push_back(SweepResult{account->name, group, kicked.has_value(),
                                 kicked ? std::string() : kicked.error().text});
      // Reached only after a removal was tried, so groups without the user cost no pause.
      account->clock().sleepFor(kSweepPause, stop);
    }
  }
  return rows;
}

}  // namespace bw
