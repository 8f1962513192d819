// The scheduler: every 15 seconds (a timer of the runtime) it starts what is due
// in this local minute for every account, connected or not, in configuration
// order: the private reminders (one batch task per account and minute), the
// live-stream reminders and the schedules (notices, AI notices, whole-group
// mute on and off). An item starts at most once per minute stamp "YYYY-MM-DD
// HH:MM"; a minute the clock skips is not made up, and one it shows again (the
// clock set back, the end of daylight saving time) does not start anything twice.
//
// Thread safety: tick() runs on one thread at a time (the timer's); the fired
// tables belong to it. The items run as tasks of the runtime, each with the
// settings snapshot and the copy of the item it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/accounts.hpp"
#include "content/ai_writer.hpp"
#include "content/media_store.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "outreach/reminders.hpp"
#include "settings/settings.hpp"

namespace bw {

inline constexpr Duration kScheduleTick = std::chrono::seconds(15);
inline constexpr Duration kWholeBanLimit = std::chrono::seconds(15);
inline constexpr Duration kWholeBanGap = std::chrono::seconds(1);

// What the scheduled items work with. REQUIRES: all outlive the scheduler's tasks.
struct OutreachParts {
  Runtime& runtime;
  AIWriter& ai;
  const MediaStore& media;
  ReminderStatuses& statuses;
};

// The local minute of a tick.
struct TickTime {
  SysTime at;
  std::string hm;     // "HH:MM"
  std::string stamp;  // "YYYY-MM-DD HH:MM"
  int weekday = 0;    // 0 = Sunday
};
TickTime tickTime(SysTime at);

// Key -> the minute stamp it last started in.
class FiredKeys {
 public:
  // True, and the key then holds `stamp`, unless it held it already.
  bool claim(const std::string& key, const std::string& stamp);

 private:
  std::unordered_map<std::string, std::string> stamps_;
};

struct DueLive {
  LiveEvent event;
  std::int64_t minutes = 0;
};

// What one account starts at one tick.
struct DueWork {
  std::vector<Reminder> reminders;  // one batch, in list order
  std::vector<DueLive> lives;
  std::vector<Schedule> schedules;
  bool empty() const { return reminders.empty() && lives.empty() && schedules.empty(); }
};

// What is due, apart from starting it: remembers what started in which minute.
// One user at a time.
class DueFinder {
 public:
  // The items of `settings` due at `tick` that have not started in its minute
  // yet; marks them started. Reminders and schedules are due when enabled and at
  // their time (schedules also on one of their weekdays, every day when none);
  // reminders also on their date; enabled live events by their offsets.
  DueWork due(const std::string& accountId, const Settings& settings, const TickTime& tick);

 private:
  // One table per kind, so ids of different kinds never share a key.
  FiredKeys reminders_;
  FiredKeys lives_;
  FiredKeys schedules_;
};

class Scheduler {
 public:
  Scheduler(const Accounts& accounts, OutreachParts parts) : accounts_(accounts), parts_(parts) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One pass over the accounts at the clock's current time: starts every due
  // item as a task of its own.
  void tick();

 private:
  const Accounts& accounts_;
  OutreachParts parts_;
  DueFinder due_;
};

// Runs one due schedule with the snapshot it was started with: a notice or an AI
// notice as a broadcast (waiting up to 30 minutes for a running one), or
// whole-group mute on or off group by group, 1 second apart, with one summary
// line. Targets: its groups that are managed (all managed groups when it names
// none); none: nothing happens.
void runSchedule(Account& account, const OutreachParts& parts,
                 const std::shared_ptr<const Settings>& settings, const Schedule& schedule);

}  // namespace bw
