// Private reminders: a yearly private message on a solar or Chinese lunar date
// (birthday, anniversary, any other yearly note), written by the operator or by
// the AI writer, and the table of what happened to each reminder lately.
//
// The date functions are pure and thread-safe. ReminderStatuses is shared by
// every account and the panel; its own lock guards it. runReminders runs on a
// task of its own (one per account and minute) and waits between messages.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "content/ai_writer.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "settings/settings.hpp"

namespace bw {

// Between two reminders of one batch.
inline constexpr Duration kReminderGap = std::chrono::seconds(5);
inline constexpr Duration kReminderSendLimit = std::chrono::seconds(15);

// "生日", "纪念日", or "节日/提醒" for any other kind.
std::string_view kindLabel(std::string_view kind);

// Whether the reminder's date falls on the local calendar day of `t`. Solar
// 02-29 falls on 28 February in common years; a lunar day 30 falls on day 29 of
// a short month; lunar reminders never fall in a leap month nor outside the lunar
// table. A date that does not parse, or names a day that never comes (02-30),
// never falls.
bool dueOn(const Reminder& r, SysTime t);
bool dueOn(const Reminder& r, std::chrono::year_month_day date);

// Noon (local time) of the first day from the local date of `now` on (today
// included) on which the reminder falls, looking 800 days ahead; nothing when
// none does.
std::optional<SysTime> nextDate(const Reminder& r, SysTime now);

// Years since the year of the date (in lunar years for a lunar reminder) as of
// `now`; -1 when the date has no year, the year lies ahead, or `now` has no
// lunar date.
int years(const Reminder& r, SysTime now);

// Replaces, in one pass, "{name}" by the name (the number when empty), "{years}"
// by years() (empty when unknown) and "{qq}" by the number.
std::string fill(const Reminder& r, std::string_view text, SysTime now);

// The message to send now: one alternative of the message, filled; or, with
// useAI, what the AI writer makes of the brief (the message, or a greeting for
// the occasion when empty) with the name, occasion and years as reference and
// the reminder's recent texts to avoid. Errors: the AI writer's.
[[nodiscard]] Result<std::string> compose(const Reminder& r, SysTime now, const AIWriter& ai);

// The status of each reminder's last attempt, by account id and reminder id:
// "MM-DD HH:MM " (local time of the attempt) and "已发送" or "失败：<error>". In
// memory only.
class ReminderStatuses {
 public:
  void setRemStatus(std::string_view accountId, std::string_view reminderId, SysTime at,
                    std::string_view text);
  // The statuses of `reminders` of the account; entries of the account's
  // reminders that are no longer among them are dropped from the table.
  std::map<std::string, std::string> remStatuses(std::string_view accountId,
                                                 const std::vector<Reminder>& reminders);

 private:
  Mutex mu_;
  std::map<std::string, std::string, std::less<>> table_ BW_GUARDED_BY(mu_);
};

// Sends a batch of due reminders in order, 5 seconds apart, each with the action
// "send_private_msg"; a failure is logged and recorded and the next goes on. The
// AI writer remembers each AI text that went out. Ends early when the program
// stops.
void runReminders(Account& account, const std::vector<Reminder>& batch, AIWriter& ai,
                  ReminderStatuses& statuses);

}  // namespace bw
