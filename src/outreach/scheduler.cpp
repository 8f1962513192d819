/*
 * Turns the clock's current time into started work. A tick is reduced to one local minute, each
 * account's settings snapshot is matched against it, and whatever has not yet started in that
 * minute is posted to the runtime's executor. Matching, with its tables of started items, stays on
 * the ticking thread; the posted tasks work on their own copies of the items. Schedules then
 * resolve their groups and end in a queued broadcast or in direct mute calls.
 */
#include "outreach/scheduler.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "core/local_time.hpp"
#include "outreach/broadcast.hpp"
#include "outreach/live.hpp"
#include "outreach/targets.hpp"

namespace bw {

// All fields come from one local time reading, so they agree even at midnight. The weekday is
// computed from the local date, not from the instant. Sunday 2024-03-10 at 09:05 local gives hm
// "09:05", stamp "2024-03-10 09:05" and weekday 0.
TickTime tickTime(SysTime at) {
  LocalTime local = localTime(at);
  TickTime tick;
  tick.at = at;
  tick.hm = fmt::format("{:02}:{:02}", local.hour, local.minute);
  tick.stamp = fmt::format("{:04}-{:02}-{:02} {}", local.year, local.month, local.day, tick.hm);
  tick.weekday = static_cast<int>(
      std::chrono::weekday(
          std::chrono::sys_days(std::chrono::year_month_day{
              std::chrono::year(local.year), std::chrono::month(static_cast<unsigned>(local.month)),
              std::chrono::day(static_cast<unsigned>(local.day))}))
          .c_encoding());
  return tick;
}

bool FiredKeys::claim(const std::string& key, const std::string& stamp) {
  // try_emplace stores the stamp only for a new key. For a key holding today's 08:00, later ticks
  // in that minute get false, and tomorrow's 08:00 replaces the stamp and gets true.
  auto [it, inserted] = stamps_.try_emplace(key, stamp);
  if (inserted) return true;
  if (it->second == stamp) return false;
  it->second = stamp;
  return true;
}

DueWork DueFinder::due(const std::string& accountId, const Settings& settings,
                       const TickTime& tick) {
  DueWork work;
  for (const Reminder& r : settings.reminders) {
    if (!r.enabled || r.time != tick.hm || !dueOn(r, tick.at)) continue;
    // The claim comes after the other checks because it changes the table: an item that is not due
    // must not use up its minute.
    if (reminders_.claim(accountId + ":r:" + r.id, tick.stamp)) work.reminders.push_back(r);
  }
  for (const LiveEvent& e : settings.lives) {
    if (!e.enabled) continue;
    for (std::int64_t m : dueReminds(e, tick.at)) {
      // The offset is part of the key, so two offsets of one event are claimed independently.
      if (lives_.claim(fmt::format("{}:live:{}:{}", accountId, e.id, m), tick.stamp)) {
        work.lives.push_back(DueLive{e, m});
      }
    }
  }
  for (const Schedule& s : settings.schedules) {
    if (!s.enabled || s.time != tick.hm) continue;
    if (!s.days.empty() && std::ranges::find(s.days, tick.weekday) == s.days.end()) continue;
    if (schedules_.claim(accountId + ":" + s.id, tick.stamp)) work.schedules.push_back(s);
  }
  return work;
}

void Scheduler::tick() {
  const TickTime now = tickTime(parts_.runtime.clock.now());
  Executor& tasks = parts_.runtime.tasks;
  for (const auto& owned : accounts_.all()) {
    Account& account = *owned;
    std::shared_ptr<const Settings> settings = account.getSettings();
    DueWork work = due_.due(account.id, *settings, now);
    if (work.empty()) continue;
    // The tasks hold the account by reference and reach the parts through this, so the account and
    // the scheduler must outlive them. The items are moved into the closures because work ends
    // with this pass.
    if (!work.reminders.empty()) {
      (void)tasks.post([&account, this, batch = std::move(work.reminders)] {
        runReminders(account, batch, parts_.ai, parts_.statuses);
      });
    }
    for (DueLive& live : work.lives) {
      (void)tasks.post([&account, this, settings, live = std::move(live)] {
        runLive(account, parts_.runtime, live.minutes, settings, live.event);
      });
    }
    for (Schedule& schedule : work.schedules) {
      (void)tasks.post([&account, this, settings, schedule = std::move(schedule)] {
        runSchedule(account, parts_, settings, schedule);
      });
    }
  }
}

namespace {

// Logs how a queued notice ended, with `what` naming it.
BroadcastQueued logStart(Account& account, std::string what) {
  return [&account, what = std::move(what)](Result<Task> started) {
    if (started) {
      account.say("{}开始发送", what);
    } else {
      account.say("{}未执行：{}", what, started.error());
    }
  };
}

void wholeBan(Account& account, const NumberList& groups, const Schedule& schedule) {
  const bool on = schedule.type == "banOn";
  std::size_t failed = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The gap comes before each group but the first, so three groups take at least two seconds. A
    // wait that returns false ends the run without the summary line.
    if (i > 0 &&
        !account.clock().sleepFor(kWholeBanGap, account.runtime().token(), "whole ban gap")) {
      return;
    }
    auto done = call(account, "set_group_whole_ban",
                     Params{{"group_id", groups[i]}, {"enable", on}}, kWholeBanLimit);
    if (!done) ++failed;
  }
  account.say("定时{}全员禁言（{}）：{} 个群，失败 {}", on ? "开启" : "解除", schedule.time,
              groups.size(), failed);
}

}  // namespace

void runSchedule(Account& account, const OutreachParts& parts,
                 const std::shared_ptr<const Settings>& settings, const Schedule& schedule) {
  NumberList groups = managedTargets(*settings, schedule.groups);
  if (groups.empty()) return;
  if (schedule.type == "notice") {
    const std::string what = fmt::format("定时通知（{}）", schedule.time);
    auto notice = broadcastParts(parts.media, schedule.message, schedule.media, false, "");
    if (!notice) {
      account.say("{}未执行：{}", what, notice.error());
      return;
    }
    queueBroadcast(account, parts.runtime, std::move(groups), std::move(*notice),
                   logStart(account, what));
  } else if (schedule.type == "ai") {
    // The key keeps the recent texts apart per account and schedule; the same key reads them
    // before writing and stores the new text afterwards.
    const std::string key = account.id + ":" + schedule.id;
    auto text =
        parts.ai.aiCompose(true, schedule.message, schedule.reference, parts.ai.aiRecent(key));
    if (!text) {
      account.say("AI 定时群发（{}）写作失败：{}", schedule.time, text.error());
      return;
    }
    parts.ai.aiRemember(key, *text);
    queueBroadcast(account, parts.runtime, std::move(groups), {BcPart{*text}},
                   logStart(account, fmt::format("AI 定时群发（{}）", schedule.time)));
  } else if (schedule.type == "banOn" || schedule.type == "banOff") {
    wholeBan(account, groups, schedule);
  }
}

}  // namespace bw
