// Live-stream reminders: an event announced to the account's managed groups some
// minutes before it starts, once or every week, as a broadcast (so it shares the
// pacing, the one-at-a-time rule and the daily cap of every broadcast).
//
// dueReminds, leftText and liveText are pure and thread-safe; runLive runs on a
// task of the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "account/account.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace bw {

// The reminder offsets (minutes before the start, in stored order) due at tick
// time `t`: the start shows the same local minute as `t` plus the offset; for a
// weekly event the same weekday and time of day, from the start date on. Nothing
// when the start does not read as "YYYY-MM-DD HH:MM".
NumberList dueReminds(const LiveEvent& event, SysTime t);

// How long until the start: "现在", "45 分钟后", "1 小时 30 分钟后", "2 小时后".
std::string leftText(std::int64_t minutes);

// The reminder message `minutes` before the start: one alternative of the
// event's message (or the built-in text when empty) with "{title}", "{left}" and
// "{time}" (the start's "HH:MM") filled in.
std::string liveText(const LiveEvent& event, std::int64_t minutes);

// Sends the reminder to the event's groups that are managed in `settings` (all
// managed groups when it names none) with queueBroadcast, and logs
// "开播提醒“<title>”（<left>） 开始发送" or "… 未执行：<error>". Nothing to do
// without targets.
void runLive(Account& account, Runtime& runtime, std::int64_t minutes,
             const std::shared_ptr<const Settings>& settings, const LiveEvent& event);

}  // namespace bw
