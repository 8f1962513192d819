/*
 * Counts messages, joins and leaves per local day and group, and keeps them in step with a JSON
 * file. An add finds today's entry through dayEntry and the speaker's slot through slotOf; flush
 * prunes old data and writes the file, and report and lastMsgTime read the counts. A slot is an
 * index shared by users_, names_, the speaker counts of every day and the report tallies, so
 * renumbering has to change them together. The public methods take the lock, and the private
 * helpers rely on it being held. Even const reads need it, because they refresh the cached day and
 * use the shared tally buffer.
 */
#include "content/activity.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

using std::chrono::sys_days;

// Stores the local calendar date as a plain day number, so subtracting days later is exact even
// where a local day has 23 or 25 hours.
sys_days localDay(SysTime t) {
  LocalTime local = localTime(t);
  return sys_days(std::chrono::year_month_day(
      std::chrono::year(local.year), std::chrono::month(static_cast<unsigned>(local.month)),
      std::chrono::day(static_cast<unsigned>(local.day))));
}

std::string dateText(sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The whole text must be a decimal number: empty text, trailing characters and values beyond 64
// bits give nullopt. A leading minus sign is accepted.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The day of a "YYYY-MM-DD" text; nullopt when it is no valid date.
std::optional<sys_days> dayOf(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto y = parseNumber(date.substr(0, 4));
  auto m = parseNumber(date.substr(5, 2));
  auto d = parseNumber(date.substr(8, 2));
  // The sign test comes before the casts to unsigned, where a negative number would turn into a
  // large one.
  if (!y || !m || !d || *y < 0 || *m < 0 || *d < 0) return std::nullopt;
  std::chrono::year_month_day ymd(std::chrono::year(static_cast<int>(*y)),
                                  std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d)));
  // Rejects dates that have the right shape but do not exist, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// Noon local time of a day as Unix seconds; nullopt when the platform cannot say.
std::optional<std::int64_t> noonOf(sys_days day) {
  std::chrono::year_month_day ymd(day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = 12;
  // Lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A speaker in a top list before names are looked up.
struct Ranked {
  std::int64_t count = 0;
  std::int64_t user = 0;
  std::uint32_t slot = 0;
};

// The speakers ranked by count, ties by the smaller user number; at most the
// first ten.
std::vector<Ranked> topOf(std::vector<Ranked> rows) {
  // The user number settles ties, so equal counts come out in the same order each time: (5, user
  // 9), (5, user 3), (8, user 1) rank as users 1, 3, 9.
  auto before = [](const Ranked& a, const Ranked& b) {
    return a.count != b.count ? a.count > b.count : a.user < b.user;
  };
  std::size_t kept = std::min(rows.size(), kActivityTopRows);
  // Only the rows that are kept get sorted; the rest stay in no particular order and are cut off.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(),
                    before);
  rows.resize(kept);
  return rows;
}

}  // namespace

std::filesystem::path activityFile(const std::filesystem::path& dataDir,
                                   std::string_view accountId) {
  return dataDir / fmt::format("activity-{}.json", accountId);
}

Activity::Activity(std::filesystem::path path, const Clock& clock, Log& log, std::string_view tag)
    : path_(std::move(path)), clock_(clock) {
  ActivityData file;
  if (auto text = readFile(path_)) {
    // A damaged file is no reason to stop counting: whatever decoded is kept and the
    // next flush writes a sound file in its place.
    if (auto decoded = decodeJson(*text, file); !decoded) {
      log.say(tag, "活跃度统计文件损坏：{}；{}", decoded.error().text,
              keepDamagedFileNote(path_, clock_.now()));
    }
  }
  MutexLock lock(mu_);
  // Also runs when the file was missing or damaged, with an empty or partly filled record.
  load(file);
  if (since_ == 0) {
    since_ = unixSeconds(clock_.now());
    dirty_ = true;
  }
}

void Activity::load(const ActivityData& file) {
  since_ = file.since;
  for (const auto& [date, groups] : file.days) {
    auto day = dayOf(date);
    if (!day) continue;
    Day& counts = days_[*day];
    for (const auto& [groupKey, stat] : groups) {
      auto group = parseNumber(groupKey);
      if (!group) continue;
      GroupDay& g = counts[*group];
      // Adds instead of assigning, because different keys can parse to one number: "7" and "007"
      // both land in group 7.
      g.msgs += stat.msgs;
      g.joins += stat.joins;
      g.leaves += stat.leaves;
      for (const auto& [userKey, count] : stat.users) {
        if (auto user = parseNumber(userKey)) g.users[slotOf(*user)] += count;
      }
    }
  }
  for (const auto& [userKey, name] : file.names) {
    // A name whose user has no counts gets a slot here too; the next flush that writes clears such
    // a name.
    if (auto user = parseNumber(userKey)) names_[slotOf(*user)] = name;
  }
}

sys_days Activity::today() const {
  SysTime now = clock_.now();
  // The lower bound matters when the clock is set back: a time before todayFrom_ is worked out
  // afresh instead of getting the cached day.
  if (now >= todayFrom_ && now < todayUntil_) return today_;
  sys_days day = localDay(now);
  // The day ends at the first whole second that has another local date. Days
  // last 23 to 25 hours, so it lies within 26 hours; it is found by halving.
  SysTime same = std::chrono::floor<std::chrono::seconds>(now);
  SysTime other = same + std::chrono::hours(26);
  // If the date is still the same after 26 hours, there is no boundary to search for, and the
  // answer is cached for a single second at most.
  if (localDay(other) == day) other = same + std::chrono::seconds(1);
  // Throughout, `same` lies in the day and `other` does not. At 22:00, `other` starts at midnight
  // two days on; the first midpoint, 11:00 tomorrow, has another date and becomes the new `other`.
  // 26 hours are 93,600 seconds, so about 17 halvings suffice. The gap is at least 2 seconds
  // inside the loop, so the midpoint always moves one end.
  while (other - same > std::chrono::seconds(1)) {
    SysTime mid = same + std::chrono::floor<std::chrono::seconds>((other - same) / 2);
    (localDay(mid) == day ? same : other) = mid;
  }
  today_ = day;
  todayFrom_ = now;
  todayUntil_ = other;
  return day;
}

namespace {

std::size_t spotOf(std::int64_t user, std::size_t mask) {
  // The multiplication is unsigned so that it wraps instead of overflowing. The result is taken
  // from bit 32 upwards, because the low bits of a product depend only on the low bits of the user
  // number. The mask works as a remainder only while the table size is a power of two.
  return (static_cast<std::uint64_t>(user) * 0x9E3779B97F4A7C15ULL >> 32) & mask;
}

}  // namespace

std::uint32_t Activity::findSlot(std::int64_t user) const {
  // Without this test the mask of an empty table would wrap to the largest value and the loop
  // would read past the end.
  if (slotIndex_.empty()) return kNoSlot;
  std::size_t mask = slotIndex_.size() - 1;
  for (std::size_t at = spotOf(user, mask);; at = (at + 1) & mask) {
    std::uint32_t held = slotIndex_[at];
    // A free cell ends the search, since inserts fill the first free cell from the same starting
    // spot. The table is at most half full, so a free cell exists and the loop ends. Single
    // entries are never removed, as that would cut such a chain; indexSlots rebuilds the table
    // instead.
    if (held == 0) return kNoSlot;
    if (users_[held - 1] == user) return held - 1;
  }
}

void Activity::indexSlots() {
  // Doubling from 64 keeps the size a power of two and at least twice the number of users: 100
  // users need 200 cells and get 256.
  std::size_t size = 64;
  while (size < users_.size() * 2) size *= 2;
  slotIndex_.assign(size, 0);
  for (std::size_t slot = 0; slot < users_.size(); ++slot) {
    std::size_t at = spotOf(users_[slot], size - 1);
    while (slotIndex_[at] != 0) at = (at + 1) & (size - 1);
    slotIndex_[at] = static_cast<std::uint32_t>(slot + 1);
  }
}

std::uint32_t Activity::slotOf(std::int64_t user) {
  if (std::uint32_t slot = findSlot(user); slot != kNoSlot) return slot;
  auto slot = static_cast<std::uint32_t>(users_.size());
  users_.push_back(user);
  // Grows together with users_, so that one slot is valid in both.
  names_.emplace_back();
  // The first user finds an empty table and gets 64 cells. The 33rd would need 66, so the table is
  // rebuilt with 128, which already includes the new user.
  if (users_.size() * 2 > slotIndex_.size()) {
    indexSlots();
  } else {
    std::size_t mask = slotIndex_.size() - 1;
    std::size_t at = spotOf(user, mask);
    while (slotIndex_[at] != 0) at = (at + 1) & mask;
    slotIndex_[at] = slot + 1;
  }
  return slot;
}

Activity::GroupDay& Activity::dayEntry(std::int64_t group) {
  dirty_ = true;
  sys_days day = today();
  // Today is normally the newest day, so looking at the last entry saves a search. If the clock
  // went back, or the file holds a later date, try_emplace finds or makes the right day.
  auto last = days_.empty() ? days_.end() : std::prev(days_.end());
  if (last == days_.end() || last->first != day) last = days_.try_emplace(day).first;
  return last->second[group];
}

void Activity::addMsg(std::int64_t group, std::int64_t user, std::string_view name) {
  MutexLock lock(mu_);
  // The reference stays valid while slotOf runs, because slotOf changes only the slot tables and
  // not days_.
  GroupDay& day = dayEntry(group);
  std::uint32_t slot = slotOf(user);
  ++day.msgs;
  ++day.users[slot];
  // A message without a name still counts, and the name seen earlier stays.
  if (name.empty()) return;
  std::string_view cut = cutRunes(name, kActivityNameMax);
  if (std::string& kept = names_[slot]; kept != cut) kept = cut;
}

void Activity::addJoin(std::int64_t group) {
  MutexLock lock(mu_);
  ++dayEntry(group).joins;
}

void Activity::addLeave(std::int64_t group) {
  MutexLock lock(mu_);
  ++dayEntry(group).leaves;
}

void Activity::compactSlots() {
  std::vector<bool> used(users_.size(), false);
  std::size_t inUse = 0;
  for (std::size_t slot = 0; slot < names_.size(); ++slot) {
    // A name alone keeps a slot in use, so flush has to clear stale names before calling this.
    if (!names_[slot].empty()) used[slot] = true;
  }
  for (const auto& [day, groups] : days_) {
    for (const auto& [group, counts] : groups) {
      for (const auto& e : counts.users.entries()) used[e.slot] = true;
    }
  }
  for (bool u : used) inUse += u ? 1 : 0;
  // Small tables are left alone, and so are those more than half in use: with 2,000 slots, 1,000
  // in use are renumbered but 1,001 are not.
  if (users_.size() < 1024 || inUse * 2 > users_.size()) return;

  std::vector<std::uint32_t> renumbered(users_.size(), kNoSlot);
  std::vector<std::int64_t> users;
  std::vector<std::string> names;
  users.reserve(inUse);
  names.reserve(inUse);
  for (std::size_t slot = 0; slot < users_.size(); ++slot) {
    if (!used[slot]) continue;
    renumbered[slot] = static_cast<std::uint32_t>(users.size());
    users.push_back(users_[slot]);
    names.push_back(std::move(names_[slot]));
  }
  for (auto& [day, groups] : days_) {
    // Every stored day has to be converted before users_ is replaced, or its old slots would point
    // at other users.
    for (auto& [group, counts] : groups) counts.users.renumber(renumbered);
  }
  users_ = std::move(users);
  names_ = std::move(names);
  indexSlots();
  // Drops the buffer and its memory; report sizes it again for the new slot count, with zeros.
  tally_.clear();
  tally_.shrink_to_fit();
}

ActivityData Activity::fileForm() const {
  ActivityData file;
  file.since = since_;
  for (const auto& [day, groups] : days_) {
    // Writes days, groups and users as text keys, the reverse of load. Slots are replaced by user
    // numbers, since they have no meaning outside this object.
    auto& fileDay = file.days[dateText(day)];
    for (const auto& [group, counts] : groups) {
      DayStat& stat = fileDay[std::to_string(group)];
      stat.msgs = counts.msgs;
      stat.joins = counts.joins;
      stat.leaves = counts.leaves;
      for (const auto& [slot, count] : counts.users.entries()) {
        stat.users[std::to_string(users_[slot])] = count;
      }
    }
  }
  for (std::size_t slot = 0; slot < names_.size(); ++slot) {
    if (!names_[slot].empty()) file.names[std::to_string(users_[slot])] = names_[slot];
  }
  return file;
}

void Activity::flush() {
  MutexLock lock(mu_);
  // Without a change nothing is pruned either; older days then stay in memory until a later flush
  // has something to write.
  if (!dirty_) return;

  // Today counts as one of the 31 days: on 31 March the cutoff is 1 March, which is kept.
  sys_days cutoff = today() - std::chrono::days(kActivityKeepDays - 1);
  days_.erase(days_.begin(), days_.lower_bound(cutoff));

  std::vector<bool> counted(users_.size(), false);
  for (const auto& [day, groups] : days_) {
    for (const auto& [group, counts] : groups) {
      for (const auto& e : counts.users.entries()) counted[e.slot] = true;
    }
  }
  // Comes after the old days are erased, so a user who wrote only on those days loses the name and
  // may lose the slot in compactSlots.
  for (std::size_t slot = 0; slot < names_.size(); ++slot) {
    if (!counted[slot]) names_[slot].clear();
  }
  compactSlots();

  if (saveJSON(path_, toJson(fileForm()))) dirty_ = false;
}

ActivityReport Activity::report(std::int64_t group, int days) const {
  MutexLock lock(mu_);
  sys_days now = today();
  // Slots made since the last report get zero tallies; the existing ones were already reset by the
  // last one.
  tally_.resize(users_.size());
  std::vector<std::uint32_t> speakers;  // slots with a message in the week

  ActivityReport r;
  // A negative day count would turn into a huge size, so it is clamped to 0; the loop then adds no
  // rows.
  r.days.reserve(static_cast<std::size_t>(std::max(days, 0)));
  for (int i = 0; i < days; ++i) {
    sys_days day = now - std::chrono::days(i);
    // A day without any data still gets a row with zeros, so the report has no gaps.
    DayRow row{.date = dateText(day)};
    auto found = days_.find(day);
    if (found != days_.end()) {
      auto count = [&](const GroupDay& g) BW_REQUIRES(mu_) {
        row.msgs += g.msgs;
        row.joins += g.joins;
        row.leaves += g.leaves;
        // Older days add only to their row's totals. The week's figures come from the days the
        // loop visits, so a full week needs `days` to be at least 7.
        if (i >= 7) return;
        for (const auto& [slot, n] : g.users.entries()) {
          if (n <= 0) continue;
          Tally& t = tally_[slot];
          // A weekly sum of 0 means the slot has not been seen in this report, so each speaker is
          // listed once. This relies on skipping counts of 0 or less above.
          if (t.week == 0) speakers.push_back(slot);
          if (i == 0) t.today += n;
          t.week += n;
        }
      };
      if (group == 0) {
        // Adds up the tallies across groups: a user with 3 messages in one group and 4 in another
        // today has 7 and is one speaker.
        for (const auto& [key, g] : found->second) count(g);
      } else if (auto g = found->second.find(group); g != found->second.end()) {
        count(g->second);
      }
    }
    r.days.push_back(std::move(row));
  }

  std::vector<Ranked> todayRanks;
  std::vector<Ranked> weekRanks;
  weekRanks.reserve(speakers.size());
  for (std::uint32_t slot : speakers) {
    Tally& t = tally_[slot];
    if (t.today > 0) todayRanks.push_back({t.today, users_[slot], slot});
    weekRanks.push_back({t.week, users_[slot], slot});
    // Restores the all-zero state the next report relies on, touching only the slots used in this
    // one.
    t = Tally{};
  }
  auto rows = [&](std::vector<Ranked> ranks) BW_REQUIRES(mu_) {
    std::vector<TopRow> out;
    out.reserve(ranks.size());
    // The names are copied only after the cut to the top rows, not for every speaker.
    for (const Ranked& k : topOf(std::move(ranks))) {
      out.push_back({.qq = k.user, .name = names_[k.slot], .count = k.count});
    }
    return out;
  };
  r.topToday = rows(std::move(todayRanks));
  r.topWeek = rows(std::move(weekRanks));
  r.speakers7 = static_cast<std::int64_t>(speakers.size());
  return r;
}

std::int64_t Activity::since() const {
  MutexLock lock(mu_);
  return since_;
}

std::int64_t Activity::lastMsgTime(std::int64_t group, std::int64_t user) const {
  MutexLock lock(mu_);
  std::uint32_t slot = findSlot(user);
  if (slot == kNoSlot) return 0;
  // Goes from the newest day back, so the first match is the latest. If noon cannot be worked out
  // for a day, the search goes on to an older one.
  for (auto day = days_.rbegin(); day != days_.rend(); ++day) {
    auto counts = day->second.find(group);
    if (counts == day->second.end()) continue;
    const SpeakerCounts::Entry* n = counts->second.users.find(slot);
    if (n == nullptr || n->count <= 0) continue;
    if (auto noon = noonOf(day->first)) return *noon;
  }
  return 0;
}

}  // namespace bw
