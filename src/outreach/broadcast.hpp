// Broadcasts: one notice (its parts, see broadcast_parts.hpp) sent to a list of
// managed groups of one account, one group after another with a pause between
// groups (the interval varied by the send governor's jitter, never below the
// minimum), under the account's daily cap. While the send governor holds
// outreach back (a spent budget, a back-off pause) the broadcast waits, the
// reason in its task's `paused`, and goes on when the governor lets it. An account runs at most one
// broadcast; its progress is the account's `task`, which the account's status carries to the panel,
// and every successful group counts towards `broadcastSent` of the account's daily counters, shared
// by every broadcast of the account.
//
// Thread safety: any thread. The runner takes the account lock only for short
// updates of the task and the counters; it sends with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "core/error.hpp"
#include "core/executor.hpp"
#include "core/runtime.hpp"
#include "outreach/broadcast_parts.hpp"

namespace bw {

inline constexpr std::string_view kBroadcastBusy = "该账号已有群通知任务在运行";
inline constexpr std::string_view kCapReached = "已达今日上限";

inline constexpr std::int64_t kMinIntervalSec = 10;
inline constexpr std::int64_t kMaxDailyCap = 200;
// How often a pause between two groups looks for a cancel.
inline constexpr Duration kCancelStep = std::chrono::milliseconds(500);
// Between two parts of the notice in one group.
inline constexpr Duration kPartGap = std::chrono::seconds(1);
// Time limit of one document part.
inline constexpr Duration kDocumentLimit = std::chrono::minutes(10);

// Starts sending `parts` to `groups` (in order, as given) as a job of `runner`
// (the runtime's task pool) and returns a copy of the new task at once. The pause between groups
// and the daily cap are read from the account's settings now. Errors: kBroadcastBusy while a
// broadcast runs, "只能发送到已托管的群：…" naming the groups that are not managed, "程序正在退出"
// when `runner` no longer starts anything.
[[nodiscard]] Result<Task> startBroadcastParts(Account& account, Executor& runner,
                                               const std::vector<std::int64_t>& groups,
                                               std::vector<BcPart> parts);

// How long a queued broadcast waits for the account's running one at most, and
// how often it tries to start meanwhile.
inline constexpr Duration kQueueLimit = std::chrono::minutes(30);
inline constexpr Duration kQueueRetry = std::chrono::seconds(10);

// Starts a broadcast like startBroadcastParts; while another broadcast of the
// account runs, tries again every 10 seconds (a timer named "broadcast queue",
// no thread waits) for up to 30 minutes. While the send governor holds
// outreach back it waits for the governor's time (a timer named "broadcast
// budget"), or fails at once with the governor's words when that time is more
// than the 30 minutes away. `done` gets the started task, or the
// error that ended the attempts (busy once the 30 minutes have passed); it is
// not called when the program stops first, which drops the waiting attempt.
using BroadcastQueued = std::move_only_function<void(Result<Task>)>;
void queueBroadcast(Account& account, Runtime& runtime, std::vector<std::int64_t> groups,
                    std::vector<BcPart> parts, BroadcastQueued done);

// Asks a running broadcast to stop: the group being sent is finished, the rest
// is neither sent nor recorded. Nothing happens when none runs.
void cancelBroadcast(Account& account);

// Sends one part to a group: a text with sendGroup, a file with the action
// "upload_group_file" (10 minutes).
[[nodiscard]] Result<void> sendPart(Account& account, std::int64_t group, const BcPart& part);

}  // namespace bw
