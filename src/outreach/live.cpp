/*
 * Decides which reminders of an event are due at a tick, words the message and hands it to the
 * broadcast queue. Matching is by local minute and nothing is remembered between calls. The caller
 * must therefore ask once in each minute: a skipped minute loses its reminder, and a repeated one
 * yields it again.
 */
#include "outreach/live.hpp"

#include <chrono>

#include "automation/reply_text.hpp"
#include "core/local_time.hpp"
#include "outreach/broadcast.hpp"
#include "outreach/targets.hpp"
#include "settings/time_text.hpp"

namespace bw {

namespace {

unsigned weekdayOf(int year, int month, int day) {
  return std::chrono::weekday(
             std::chrono::sys_days(std::chrono::year_month_day{
                 std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                 std::chrono::day(static_cast<unsigned>(day))}))
      .c_encoding();
}

}  // namespace

NumberList dueReminds(const LiveEvent& event, SysTime t) {
  NumberList due;
  auto start = parseLocalMinute(event.start);
  if (!start) return due;
  const SysTime startAt = toSysTime(*start);
  for (std::int64_t m : event.remind) {
    // At 23:45 with an offset of 30 this is 00:15 of the next day, which is then compared with the
    // start's date and time.
    const SysTime t2 = t + std::chrono::minutes(m);
    LocalTime local = localTime(t2);
    bool sameMinute = local.hour == start->hour && local.minute == start->minute;
    if (event.weekly) {
      // A weekly event starting on Monday 2025-03-10 at 20:00 is not announced for 3 March,
      // although weekday and time match, since that lies before the start.
      if (sameMinute &&
          weekdayOf(local.year, local.month, local.day) ==
              weekdayOf(start->year, start->month, start->day) &&
          t2 >= startAt - std::chrono::minutes(1)) {
        due.push_back(m);
      }
    } else if (sameMinute && local.year == start->year && local.month == start->month &&
               local.day == start->day) {
      due.push_back(m);
    }
  }
  return due;
}

std::string leftText(std::int64_t m) {
  if (m == 0) return "现在";
  if (m % 60 != 0) {
    if (m <= 60) return fmt::format("{} 分钟后", m);
    return fmt::format("{} 小时 {} 分钟后", m / 60, m % 60);
  }
  return fmt::format("{} 小时后", m / 60);
}

std::string liveText(const LiveEvent& event, std::int64_t minutes) {
  std::string text =
      pickReply(event.message.empty()
                    ? std::string_view("【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！")
                    : std::string_view(event.message));
  const std::string left = leftText(minutes);
  // In "2025-03-10 20:00" the five characters from index 11 are "20:00"; the length test keeps
  // substr from throwing on a shorter text.
  const std::string time = event.start.size() >= 16 ? event.start.substr(11, 5) : std::string();
  std::string out;
  std::string_view rest = text;
  // One pass from left to right: inserted values are not searched again, so a title holding
  // "{time}" stays as written.
  while (!rest.empty()) {
    if (rest.starts_with("{title}")) {
      out += event.title;
      rest.remove_prefix(7);
    } else if (rest.starts_with("{left}")) {
      out += left;
      rest.remove_prefix(6);
    } else if (rest.starts_with("{time}")) {
      out += time;
      rest.remove_prefix(6);
    } else {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

void runLive(Account& account, Runtime& runtime, std::int64_t minutes,
             const std::shared_ptr<const Settings>& settings, const LiveEvent& event) {
  NumberList groups = managedTargets(*settings, event.groups);
  if (groups.empty()) return;
  std::string label = fmt::format("开播提醒“{}”（{}）", event.title, leftText(minutes));
  // The callback may run much later, so it owns a copy of the label instead of referring to the
  // event.
  queueBroadcast(account, runtime, std::move(groups), {BcPart{liveText(event, minutes)}},
                 [&account, label](Result<Task> started) {
                   if (started) {
                     account.say("{} 开始发送", label);
                   } else {
                     account.say("{} 未执行：{}", label, started.error());
                   }
                 });
}

}  // namespace bw
