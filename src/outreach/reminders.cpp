#include "outreach/reminders.hpp"

#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "automation/reply_text.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "outreach/lunar.hpp"
#include "settings/time_text.hpp"

namespace bw {

namespace {

using std::chrono::year_month_day;

year_month_day localDay(SysTime t) {
  LocalTime local = localTime(t);
  return year_month_day{std::chrono::year(local.year),
                        std::chrono::month(static_cast<unsigned>(local.month)),
                        std::chrono::day(static_cast<unsigned>(local.day))};
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool lunarDue(const MonthDay& date, std::int64_t day) {
  auto lunar = lunarOfDay(day);
  // A day in a leap month does not match, so a reminder does not fall twice in a lunar year that
  // has one.
  if (!lunar || lunar->leap || lunar->month != date.month) return false;
  int target = date.day;
  // Day 30 falls on day 29 when that year's month has only 29 days, else it would be missed that
  // year.
  if (target == 30 && lunarMonthDays(lunar->year, lunar->month) == 29) target = 29;
  return lunar->day == target;
}

bool solarDue(const MonthDay& date, const year_month_day& day) {
  const int year = static_cast<int>(day.year());
  int target = date.day;
  // 29 February falls on the 28th in 2025 and on the 29th in 2024.
  if (date.month == 2 && target == 29 && !isLeapYear(year)) target = 28;
  return static_cast<unsigned>(day.month()) == static_cast<unsigned>(date.month) &&
         static_cast<unsigned>(day.day()) == static_cast<unsigned>(target);
}

bool dueOnParsed(const MonthDay& date, bool lunar, const year_month_day& day) {
  return lunar ? lunarDue(date, daysSinceEpoch(day)) : solarDue(date, day);
}

// Covers more than two years, while a lunar date comes round within about 13 lunar months. The
// bound ends the search when no day matches, as past the end of the lunar table.
constexpr int kNextDateDays = 800;

}  // namespace

std::string_view kindLabel(std::string_view kind) {
  if (kind == "birthday") return "生日";
  if (kind == "anniversary") return "纪念日";
  return "节日/提醒";
}

bool dueOn(const Reminder& r, year_month_day day) {
  auto date = parseMonthDay(r.date);
  return date && dueOnParsed(*date, r.lunar, day);
}

bool dueOn(const Reminder& r, SysTime t) { return dueOn(r, localDay(t)); }

std::optional<SysTime> nextDate(const Reminder& r, SysTime now) {
  auto date = parseMonthDay(r.date);
  if (!date) return std::nullopt;
  const std::chrono::sys_days first(localDay(now));
  for (int i = 0; i <= kNextDateDays; ++i) {
    year_month_day day(first + std::chrono::days(i));
    if (!dueOnParsed(*date, r.lunar, day)) continue;
    // Noon of the due day, so for a date due today the result can be earlier than now.
    return toSysTime(LocalMinute{.year = static_cast<int>(day.year()),
                                 .month = static_cast<int>(static_cast<unsigned>(day.month())),
                                 .day = static_cast<int>(static_cast<unsigned>(day.day())),
                                 .hour = 12});
  }
  return std::nullopt;
}

// Returns -1 when there is no number to show: no readable date or year, no lunar date for today,
// or a year still ahead. Otherwise it subtracts calendar years: 1990 gives 35 all through 2025,
// but in lunar counting still 34 on 2025-01-10, before the lunar new year.
int years(const Reminder& r, SysTime now) {
  auto date = parseMonthDay(r.date);
  if (!date || !date->year) return -1;
  int current = localTime(now).year;
  if (r.lunar) {
    auto lunar = solarToLunar(now);
    if (!lunar) return -1;
    current = lunar->year;
  }
  int span = current - *date->year;
  return span >= 0 ? span : -1;
}

std::string fill(const Reminder& r, std::string_view text, SysTime now) {
  const std::string number = std::to_string(r.qq.value);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (text.starts_with("{name}")) {
      out += r.name.empty() ? number : r.name;
      text.remove_prefix(6);
    } else if (text.starts_with("{years}")) {
      int n = years(r, now);
      if (n >= 0) out += std::to_string(n);
      text.remove_prefix(7);
    } else if (text.starts_with("{qq}")) {
      out += number;
      text.remove_prefix(4);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

Result<std::string> compose(const Reminder& r, SysTime now, const AIWriter& ai) {
  // Without the AI, pickReply chooses the text before the placeholders are filled; with it, the
  // whole message is the brief to write from.
  if (!r.useAI) return fill(r, pickReply(r.message), now);
  const std::string_view label = kindLabel(r.kind);
  std::string brief = r.message.empty() ? fmt::format("写一条{}祝福", label) : r.message;
  std::string context = fmt::format("对方称呼：{}\n场合：{}", r.name, label);
  if (int n = years(r, now); n >= 0) {
    context +=
        r.kind == "birthday" ? fmt::format("\n今年 {} 岁", n) : fmt::format("\n今年是第 {} 年", n);
  }
  return ai.aiCompose(false, fill(r, brief, now), context, ai.aiRecent("r:" + r.id));
}

void ReminderStatuses::setRemStatus(std::string_view accountId, std::string_view reminderId,
                                    SysTime at, std::string_view text) {
  LocalTime local = localTime(at);
  std::string value = fmt::format("{:02}-{:02} {:02}:{:02} {}", local.month, local.day, local.hour,
                                  local.minute, text);
  MutexLock g(mu_);
  table_[fmt::format("{}:{}", accountId, reminderId)] = std::move(value);
}

std::map<std::string, std::string> ReminderStatuses::remStatuses(
    std::string_view accountId, const std::vector<Reminder>& reminders) {
  const std::string prefix = fmt::format("{}:", accountId);
  std::map<std::string, std::string> out;
  MutexLock g(mu_);
  for (auto it = table_.lower_bound(prefix); it != table_.end() && it->first.starts_with(prefix);) {
    std::string_view id = std::string_view(it->first).substr(prefix.size());
    bool kept = std::ranges::any_of(reminders, [&](const Reminder& r) { return r.id == id; });
    if (kept) {
      out.emplace(id, it->second);
      ++it;
    } else {
      it = table_.erase(it);
    }
  }
  return out;
}

void runReminders(Account& account, const std::vector<Reminder>& batch, AIWriter& ai,
                  ReminderStatuses& statuses) {
  Clock& clock = account.clock();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // When the program stops during the gap, the rest of the batch ends here without a status.
    if (i > 0 && !clock.sleepFor(kReminderGap, account.runtime().token(), "reminder gap")) return;
    const Reminder& r = batch[i];
    auto text = compose(r, clock.now(), ai);
    // Blank text is turned into an error, so it takes the same path as a failed compose and is not
    // sent.
    if (text && trimSpace(*text).empty()) text = fail("内容为空");
    Result<void> sent;
    if (text) {
      auto done = call(account, "send_private_msg", Params{{"user_id", r.qq}, {"message", *text}},
                       kReminderSendLimit);
      if (!done) sent = std::unexpected(done.error());
    } else {
      sent = std::unexpected(text.error());
    }
    const std::string name = r.name.empty() ? std::to_string(r.qq.value) : r.name;
    if (!sent) {
      account.say("定时私信给 {} 失败：{}", name, sent.error());
      statuses.setRemStatus(account.id, r.id, clock.now(), "失败：" + sent.error().text);
      continue;
    }
    // Stored only after delivery, under the same key from which compose asks for recent texts, so
    // an undelivered text is not remembered here.
    if (r.useAI) ai.aiRemember("r:" + r.id, *text);
    account.say("已给 {} 发送{}私信", name, kindLabel(r.kind));
    statuses.setRemStatus(account.id, r.id, clock.now(), "已发送");
  }
}

}  // namespace bw
