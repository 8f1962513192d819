// Activity statistics of one account: messages per member and day, joins and
// leaves per day, in the account's managed groups. Counts live in memory and are
// written to "activity-<account id>.json" at most about once a minute (and at
// shutdown); only the last 31 days are kept.
//
// In memory the counts are kept by day number and by integer group and user
// numbers (the file's texts are made only when it is written), in flat arrays
// rather than a node per speaker: a message costs two look-ups, and a report
// walks the speakers of the days it covers once.
//
// Thread safety: one lock per Activity guards all of its state; every operation
// holds it for its whole run, the file write of flush() included. Adds come from
// many tasks at once; a flush from the ticker and one from shutdown run one after
// the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "content/speaker_counts.hpp"
#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

// Counts of one group on one day.
struct DayStat {
  std::int64_t msgs = 0;
  std::int64_t joins = 0;
  std::int64_t leaves = 0;
  std::map<std::string, std::int64_t> users;  // user number in decimal -> messages

  static constexpr auto jsonFields() {
    return std::tuple{field("msgs", &DayStat::msgs), field("joins", &DayStat::joins),
                      field("leaves", &DayStat::leaves), field("users", &DayStat::users)};
  }
};

// The file's form. Maps write their keys in ascending text order. On loading,
// days whose key is no date and groups or users whose key is no number are left
// out (no report could show them).
struct ActivityData {
  // date "YYYY-MM-DD" -> group number in decimal -> counts
  std::map<std::string, std::map<std::string, DayStat>> days;
  std::map<std::string, std::string> names;  // user number in decimal -> last name seen
  std::int64_t since = 0;                    // Unix seconds when counting began

  static constexpr auto jsonFields() {
    return std::tuple{field("days", &ActivityData::days), field("names", &ActivityData::names),
                      field("since", &ActivityData::since)};
  }
};

struct DayRow {
  std::string date;
  std::int64_t msgs = 0;
  std::int64_t joins = 0;
  std::int64_t leaves = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("date", &DayRow::date), field("msgs", &DayRow::msgs),
                      field("joins", &DayRow::joins), field("leaves", &DayRow::leaves)};
  }
};

struct TopRow {
  std::int64_t qq = 0;
  std::string name;  // empty when no name was seen
  std::int64_t count = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("qq", &TopRow::qq), field("name", &TopRow::name),
                      field("count", &TopRow::count)};
  }
};

struct ActivityReport {
  std::vector<DayRow> days;  // newest first
  std::vector<TopRow> topToday;
  std::vector<TopRow> topWeek;
  std::int64_t speakers7 = 0;  // distinct members who wrote in the last 7 days

  static constexpr auto jsonFields() {
    return std::tuple{
        field("days", &ActivityReport::days), field("topToday", &ActivityReport::topToday),
        field("topWeek", &ActivityReport::topWeek), field("speakers7", &ActivityReport::speakers7)};
  }
};

inline constexpr std::size_t kActivityNameMax = 40;
inline constexpr int kActivityKeepDays = 31;  // today and the 30 days before it
inline constexpr std::size_t kActivityTopRows = 10;

// "activity-<accountId>.json" in `dataDir`.
std::filesystem::path activityFile(const std::filesystem::path& dataDir,
                                   std::string_view accountId);

class Activity {
 public:
  // Loads the statistics from `path`. A missing file starts afresh; a damaged one
  // keeps what decoded and is moved aside (keepDamagedFile), logged under `tag`.
  // When counting has no start time yet, it begins now and the record is dirty.
  // REQUIRES: `clock` outlives this object.
  Activity(std::filesystem::path path, const Clock& clock, Log& log, std::string_view tag = {});

  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Counts a message of `user` in `group` today; a non-empty `name` becomes the
  // user's name (its first 40 characters).
  void addMsg(std::int64_t group, std::int64_t user, std::string_view name);
  void addJoin(std::int64_t group);
  void addLeave(std::int64_t group);

  // When anything changed since the last successful write: drops days older than
  // the last 31, names of users no longer counted, and writes the file. A failed
  // write keeps the record dirty for the next flush and is not reported.
  void flush();

  // The last `days` days, today first, for one group (0: all groups), with the most
  // active members of today and of the last 7 days (at most 10 each).
  ActivityReport report(std::int64_t group, int days) const;

  // Unix seconds when counting began.
  std::int64_t since() const;

  // Noon (local time) of the latest stored day on which `user` wrote in `group`,
  // as Unix seconds; 0 when there is none.
  std::int64_t lastMsgTime(std::int64_t group, std::int64_t user) const;

 private:
  // Counts of one group on one day; speakers by their slot in `users_`.
  struct GroupDay {
    std::int64_t msgs = 0;
    std::int64_t joins = 0;
    std::int64_t leaves = 0;
    SpeakerCounts users;
  };
  using Day = std::map<std::int64_t, GroupDay>;  // group number -> counts
  // One speaker's messages in a report: today and in the last 7 days.
  struct Tally {
    std::int64_t today = 0;
    std::int64_t week = 0;
  };

  // The local day (days since 1970-01-01) of now. The day's end is found once
  // and kept, so a message costs no time-zone conversion.
  std::chrono::sys_days today() const BW_REQUIRES(mu_);
  GroupDay& dayEntry(std::int64_t group) BW_REQUIRES(mu_);
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  // The slot of `user`, made when it has none.
  std::uint32_t slotOf(std::int64_t user) BW_REQUIRES(mu_);
  std::uint32_t findSlot(std::int64_t user) const BW_REQUIRES(mu_);  // kNoSlot: none
  // Makes `slotIndex_` afresh from `users_`.
  void indexSlots() BW_REQUIRES(mu_);
  void load(const ActivityData& file) BW_REQUIRES(mu_);
  ActivityData fileForm() const BW_REQUIRES(mu_);
  // Numbers the speakers still counted or named afresh when most slots are unused.
  void compactSlots() BW_REQUIRES(mu_);

  const std::filesystem::path path_;
  const Clock& clock_;
  mutable Mutex mu_;
  bool dirty_ BW_GUARDED_BY(mu_) = false;
  std::int64_t since_ BW_GUARDED_BY(mu_) = 0;
  std::map<std::chrono::sys_days, Day> days_ BW_GUARDED_BY(mu_);
  std::vector<std::int64_t> users_ BW_GUARDED_BY(mu_);  // slot -> user number
  std::vector<std::string> names_ BW_GUARDED_BY(mu_);   // slot -> last name seen, "" none
  // users_ by number: open addressing, slot + 1 (0 is free), at most half full.
  std::vector<std::uint32_t> slotIndex_ BW_GUARDED_BY(mu_);
  // today(): the day of [todayFrom_, todayUntil_).
  mutable std::chrono::sys_days today_ BW_GUARDED_BY(mu_){};
  mutable SysTime todayFrom_ BW_GUARDED_BY(mu_){};
  mutable SysTime todayUntil_ BW_GUARDED_BY(mu_){};
  // A report's tallies by slot, all zero between reports.
  mutable std::vector<Tally> tally_ BW_GUARDED_BY(mu_);
};

}  // namespace bw
