// Private messages: only to the account itself or to people saved in its
// contacts, at least 4 seconds apart (4 to 4.8 s, the governor's jitter; notes
// to itself only pass the send gate), and at most 100 a local day, counted in
// the stats file.
//
// Thread safety: any thread. Private messages of one account line up in its
// `dmQueue` and go out one at a time, in order: each waits for the limit check,
// then the gap (a timer), then its turn at the send gate, and the next starts
// once it is sent. No thread waits meanwhile and no lock is held while sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "account/account.hpp"
#include "core/clock.hpp"
#include "core/completion.hpp"
#include "core/error.hpp"

namespace bw {

inline constexpr Duration kDMGap = std::chrono::seconds(4);
inline constexpr std::int64_t kDMPerDay = 100;
inline constexpr Duration kDMContactLookupLimit = std::chrono::seconds(5);
inline constexpr Duration kDMLimit = std::chrono::seconds(30);
// How long a private message may wait for its turn, the ones queued before it included.
inline constexpr Duration kDMWaitLimit = std::chrono::hours(1);

// Sends `text` (trimmed, as written: no CQ codes) to user number `user`, or to
// the account itself when 0. Errors: "未连接", "消息为空", "<user> 不在这个号的
// 通讯录里：…", "今日私信已达上限（100 条）", explainErr of WhatsApp's refusal. A
// failed message is not counted.
// The send governor sees it at `priority`: a reply beyond the budget fails
// with the governor's words (kSendOverBudget); outreach waits in the queue for
// the budget or the end of a back-off pause, and fails so when that is later
// than kDMWaitLimit after it was queued.
// Waits for the message to go out (or fail).
[[nodiscard]] Result<void> sendPrivate(Account& account, std::int64_t user, std::string_view text,
                                       SendPriority priority);
// The same without waiting: the checks that need no turn run now, the rest
// when the message's turn comes. Also fails with the errors of pace().
[[nodiscard]] Future<Result<void>> queuePrivate(Account& account, std::int64_t user,
                                                std::string_view text, SendPriority priority);

}  // namespace bw
