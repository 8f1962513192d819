#include "content/activity.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

using std::chrono::sys_days;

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

std::string daysBefore(SysTime now, int n) {
  return dateText(localDay(now) - std::chrono::days(n));
}

std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Noon local time of a "YYYY-MM-DD" date as Unix seconds; nullopt when the text is
// not a valid date.
std::optional<std::int64_t> noonOf(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto y = parseNumber(date.substr(0, 4));
  auto m = parseNumber(date.substr(5, 2));
  auto d = parseNumber(date.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd(std::chrono::year(static_cast<int>(*y)),
                                  std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d)));
  if (!ymd.ok()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*y) - 1900;
  tm.tm_mon = static_cast<int>(*m) - 1;
  tm.tm_mday = static_cast<int>(*d);
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::filesystem::path activityFile(const std::filesystem::path& dataDir,
                                   std::string_view accountId) {
  return dataDir / fmt::format("activity-{}.json", accountId);
}

Activity::Activity(std::filesystem::path path, const Clock& clock, Log& log, std::string_view tag)
    : path_(std::move(path)), clock_(clock) {
  if (auto text = readFile(path_)) {
    // A damaged file is no reason to stop counting: whatever decoded is kept and the
    // next flush writes a sound file in its place.
    if (auto decoded = decodeJson(*text, data_); !decoded) {
      log.say(tag, "活跃度统计文件损坏：{}；{}", decoded.error().text,
              keepDamagedFileNote(path_, clock_.now()));
    }
  }
  if (data_.since == 0) {
    data_.since = unixSeconds(clock_.now());
    dirty_ = true;
  }
}

DayStat& Activity::dayEntry(std::int64_t group) {
  dirty_ = true;
  return data_.days[today(clock_)][std::to_string(group)];
}

void Activity::addMsg(std::int64_t group, std::int64_t user, std::string_view name) {
  std::lock_guard lock(mu_);
  DayStat& day = dayEntry(group);
  std::string userKey = std::to_string(user);
  ++day.msgs;
  ++day.users[userKey];
  if (name.empty()) return;
  std::string_view cut = cutRunes(name, kActivityNameMax);
  if (std::string& kept = data_.names[userKey]; kept != cut) kept = cut;
}

void Activity::addJoin(std::int64_t group) {
  std::lock_guard lock(mu_);
  ++dayEntry(group).joins;
}

void Activity::addLeave(std::int64_t group) {
  std::lock_guard lock(mu_);
  ++dayEntry(group).leaves;
}

void Activity::flush() {
  std::lock_guard lock(mu_);
  if (!dirty_) return;

  std::string cutoff = daysBefore(clock_.now(), kActivityKeepDays - 1);
  std::erase_if(data_.days, [&](const auto& day) { return day.first < cutoff; });

  std::unordered_set<std::string_view> counted;
  for (const auto& [date, groups] : data_.days) {
    for (const auto& [group, stat] : groups) {
      for (const auto& [user, count] : stat.users) counted.insert(user);
    }
  }
  std::erase_if(data_.names, [&](const auto& name) { return !counted.contains(name.first); });

  if (saveJSON(path_, toJson(data_))) dirty_ = false;
}

ActivityReport Activity::report(std::int64_t group, int days) const {
  std::lock_guard lock(mu_);
  SysTime now = clock_.now();
  std::string groupKey = std::to_string(group);
  std::map<std::int64_t, std::int64_t> todayTally;
  std::map<std::int64_t, std::int64_t> weekTally;

  ActivityReport r;
  for (int i = 0; i < days; ++i) {
    DayRow row{.date = daysBefore(now, i)};
    if (auto day = data_.days.find(row.date); day != data_.days.end()) {
      for (const auto& [key, stat] : day->second) {
        if (group != 0 && key != groupKey) continue;
        row.msgs += stat.msgs;
        row.joins += stat.joins;
        row.leaves += stat.leaves;
        for (const auto& [userKey, count] : stat.users) {
          auto user = parseNumber(userKey);
          if (!user || count <= 0) continue;
          if (i == 0) todayTally[*user] += count;
          if (i < 7) weekTally[*user] += count;
        }
      }
    }
    r.days.push_back(std::move(row));
  }

  auto top = [&](const std::map<std::int64_t, std::int64_t>& tally) {
    std::vector<TopRow> rows;
    rows.reserve(tally.size());
    for (const auto& [user, count] : tally)
      rows.push_back({.qq = user, .name = {}, .count = count});
    // The tally is ordered by user number, so a stable sort keeps ties in that order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TopRow& a, const TopRow& b) { return a.count > b.count; });
    if (rows.size() > kActivityTopRows) rows.resize(kActivityTopRows);
    for (auto& row : rows) {
      if (auto name = data_.names.find(std::to_string(row.qq)); name != data_.names.end()) {
        row.name = name->second;
      }
    }
    return rows;
  };
  r.topToday = top(todayTally);
  r.topWeek = top(weekTally);
  r.speakers7 = static_cast<std::int64_t>(weekTally.size());
  return r;
}

std::int64_t Activity::since() const {
  std::lock_guard lock(mu_);
  return data_.since;
}

std::int64_t Activity::lastMsgTime(std::int64_t group, std::int64_t user) const {
  std::lock_guard lock(mu_);
  std::string groupKey = std::to_string(group);
  std::string userKey = std::to_string(user);
  for (auto day = data_.days.rbegin(); day != data_.days.rend(); ++day) {
    auto stat = day->second.find(groupKey);
    if (stat == day->second.end()) continue;
    auto count = stat->second.users.find(userKey);
    if (count == stat->second.users.end() || count->second <= 0) continue;
    // Dates sort as text; a key that is no date (a hand-edited file) is passed over.
    if (auto noon = noonOf(day->first)) return *noon;
  }
  return 0;
}

}  // namespace bw
