// Local time on POSIX: localtime_r under the TZ variable (else the system's zone).
//
// glibc parses the zone's rule text again on every call for times past the
// zone file's last listed change (every date today), which made local time the
// dearest part of a status answer. Each thread keeps the UTC offset of the last
// minute it converted, for the TZ value it was converted under; a minute in
// which the offset changes, or whose fields do not follow from the offset
// alone (a zone counting leap seconds), is never kept.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/local_time.hpp"

namespace bw {

namespace {

struct MinuteOffset {
  std::optional<std::string> zone;  // TZ as it was; nullopt when unset
  std::int64_t minute = 0;
  long offset = 0;
  bool valid = false;
};

LocalTime fromTm(const std::tm& tm) {
  return LocalTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .utcOffsetSeconds = tm.tm_gmtoff};
}

LocalTime convert(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fromTm(tm);
}

// The fields of `secs` seen `offset` seconds east of UTC.
LocalTime shifted(std::int64_t secs, long offset) {
  using namespace std::chrono;
  const std::int64_t local = secs + offset;
  const std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t inDay = local - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return LocalTime{.year = static_cast<int>(date.year()),
                   .month = static_cast<int>(static_cast<unsigned>(date.month())),
                   .day = static_cast<int>(static_cast<unsigned>(date.day())),
                   .hour = static_cast<int>(inDay / 3600),
                   .minute = static_cast<int>(inDay / 60 % 60),
                   .second = static_cast<int>(inDay % 60),
                   .utcOffsetSeconds = offset};
}

bool same(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.utcOffsetSeconds == b.utcOffsetSeconds;
}

bool sameZone(const std::optional<std::string>& kept, const char* now) {
  if (!now) return !kept;
  return kept && *kept == now;
}

}  // namespace

LocalTime localTime(std::chrono::system_clock::time_point t) {
  thread_local MinuteOffset kept;
  const std::int64_t secs = std::chrono::system_clock::to_time_t(t);
  const std::int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
  const char* zone = std::getenv("TZ");
  if (!(kept.minute == minute && sameZone(kept.zone, zone))) {
    const std::int64_t first = minute * 60;
    const LocalTime start = convert(first);
    const LocalTime end = convert(first + 59);
    kept.valid = start.utcOffsetSeconds == end.utcOffsetSeconds &&
                 same(shifted(first, start.utcOffsetSeconds), start) &&
                 same(shifted(first + 59, start.utcOffsetSeconds), end);
    kept.minute = minute;
    kept.offset = start.utcOffsetSeconds;
    kept.zone = zone ? std::optional<std::string>(zone) : std::nullopt;
  }
  return kept.valid ? shifted(secs, kept.offset) : convert(secs);
}

}  // namespace bw
