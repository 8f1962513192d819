// The automation's own state of one account: the short-lived tables of the
// reply cooldown, the newcomer clock, flooding and removal attempts, and the
// executor on which the account's automatic actions run.
//
// Handling a frame never waits on WhatsApp: it decides, updates the tables and
// hands every action (deleting, removing, looking a name up, queueing a message
// at the send gate) to `effects`, which runs them one at a time on the work
// pool. Messages then wait their turn at the account's send gate without a
// thread.
//
// Thread safety: the tables belong to the frames, which come one at a time on
// the account's `events` executor; so they need no lock, and handling a message
// does not take the account lock. `effects` is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "automation/aged_table.hpp"
#include "automation/spam_check.hpp"
#include "content/moderation_log.hpp"
#include "core/drop_tally.hpp"
#include "core/error.hpp"
#include "core/executor.hpp"
#include "core/serial_executor.hpp"

namespace bw {

// Automatic actions of one account that may wait to run; beyond them new
// messages are dropped (counted, and logged once a minute with their number),
// and deletions and removals run at once on the frame's own thread (see
// runEffect).
inline constexpr std::size_t kEffectQueueCapacity = 20000;

struct AutoAccount {
  AutoAccount(Account& a, std::size_t effectCapacity = kEffectQueueCapacity)
      : account(a),
        effects(a.runtime().work, effectCapacity),
        effectDrops(a.runtime().timers, a.runtime().work, "effect drop report",
                    [&a](std::uint64_t dropped) {
                      a.say("自动处理排队已满，一分钟内丢弃了 {} 项", dropped);
                    }) {}

  Account& account;
  // Where the account's actions are recorded; null: nowhere. Set before frames come.
  ModerationLog* moderation = nullptr;
  SerialExecutor effects;
  DropTally effectDrops;                       // actions `effects` refused
  std::atomic<std::uint64_t> effectsAsked{0};  // actions handed to `effects`, run or not

  // The sizes at which a table first forgets its old entries: the reply
  // cooldowns and removal attempts once they hold 5000 entries, the join times
  // and flood counts once they hold more than 5000.
  static constexpr std::size_t kPruneAtSize = 5000;
  static constexpr std::size_t kPruneBeyondSize = kPruneAtSize + 1;

  // Touched only while handling a frame. Keys: (group, rule id) and (group, user).
  AgedTable<std::pair<std::int64_t, std::string>> lastReply{kPruneAtSize, std::chrono::hours(2)};
  AgedTable<MemberKey> joinTimes{kPruneBeyondSize, std::chrono::days(7)};
  // The flood state's stamp is the arrival of the member's last message.
  AgedTable<MemberKey, SpamState> spam{kPruneBeyondSize, std::chrono::minutes(10)};
  AgedTable<MemberKey> kickTried{kPruneAtSize, std::chrono::hours(1)};
};

// What becomes of an action that finds the effects executor full.
enum class WhenFull {
  Drop,     // counted in effectDrops (messages, lead records)
  RunHere,  // runs on the caller's thread, which slows the account's frames down
            // instead: a flood never gets its deletions or removals dropped
};

// Runs `job` on the account's effects executor, or as `whenFull` says.
void runEffect(AutoAccount& automated, WhenFull whenFull, Job job);

// Queues `text` for the group at the send gate without waiting, with the time
// limit of an automatic message (180 s with a video, 60 s with an image, else
// 20 s, plus the send margin), at `priority` to the send governor. `failed`
// runs with the error when it is refused or fails, but not when its deadline
// passed before its turn (the send gate logs those together) nor when the
// governor held it back (admitSend logs the first of those). `ended`, when
// given, runs with every outcome, those included.
void queueToGroup(Account& account, std::int64_t group, std::string_view text,
                  SendPriority priority, std::function<void(const Error&)> failed,
                  std::function<void(const Result<void>&)> ended = {});

}  // namespace bw
