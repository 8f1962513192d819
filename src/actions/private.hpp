// Private messages: only to the account itself or to people saved in its
// contacts, at least 4 seconds apart (except notes to itself, which only pass
// the send gate), and at most 100 a local day, counted in the stats file.
//
// Thread safety: any thread. Private messages of one account go out one at a
// time under its `dmMu`, taken before the account lock and the send gate; the
// account lock is never held while waiting or sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "account/account.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace bw {

inline constexpr Duration kDMGap = std::chrono::seconds(4);
inline constexpr std::int64_t kDMPerDay = 100;
inline constexpr Duration kDMContactLookupLimit = std::chrono::seconds(5);
inline constexpr Duration kDMLimit = std::chrono::seconds(30);

// Sends `text` (trimmed, as written: no CQ codes) to user number `user`, or to
// the account itself when 0. Errors: "未连接", "消息为空", "<user> 不在这个号的
// 通讯录里：…", "今日私信已达上限（100 条）", explainErr of WhatsApp's refusal. A
// failed message is not counted.
[[nodiscard]] Result<void> sendPrivate(Account& account, std::int64_t user, std::string_view text);

}  // namespace bw
