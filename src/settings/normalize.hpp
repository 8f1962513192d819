// Normalisation of settings: every record the program uses has passed through
// normalizeSettings, which clamps numbers into range, cuts texts (counted in
// characters), drops duplicates and invalid entries, assigns missing ids, compiles
// the rules' regular expressions and switches off what WhatsApp cannot do.
//
// Two modes:
//   strict   for operator input: the first invalid item ends the routine with its
//            Chinese message; the record is then half-normalised and must be
//            discarded.
//   lenient  for loading and copying: invalid items are dropped or repaired and
//            no error is returned.
//
// The functions work in place on a record the caller owns exclusively; they share
// no state and may run on any thread. `now` is the current time of the account's
// clock: one-off live events more than 7 days in the past are dropped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "settings/settings.hpp"

namespace bw {

// How many entries of each list a record keeps (the first ones).
inline constexpr std::size_t kMaxRules = 500;
inline constexpr std::size_t kMaxSchedules = 50;
inline constexpr std::size_t kMaxLives = 50;
inline constexpr std::size_t kMaxReminders = 300;

// Normalises the whole record, section by section; the last steps are
// normalizeLeads, normalizeLives and normalizeReminders. Lenient mode never fails.
[[nodiscard]] Result<void> normalizeSettings(Settings& s, bool strict, SysTime now);

// Trims each entry, lower-cases it (ASCII letters) when `lower` is set, drops the
// entries that are then empty, keeps the first `maxCount` and cuts each to
// `maxLength` characters.
std::vector<std::string> cleanStrings(const std::vector<std::string>& list, std::size_t maxCount,
                                      std::size_t maxLength, bool lower);

// Keywords trimmed, cut to 30 characters, without empty entries or repeats, at most
// 100; cooldownMin 0 becomes 10, then clamped to 1..1440. Never fails.
void normalizeLeads(LeadCfg& leads);

// The first 50 live events: ids, title and message cut, start read as local
// "YYYY-MM-DD HH:MM" (a "T" between date and time accepted), past one-off events
// dropped, at most five distinct reminder offsets 0..1440 sorted descending.
[[nodiscard]] Result<void> normalizeLives(Settings& s, bool strict, SysTime now);

// The first 300 reminders: ids, kind, name, date ("/" read as "-") and message
// cleaned; a reminder without recipient, valid date and time, or content is
// refused (strict) or dropped (lenient).
[[nodiscard]] Result<void> normalizeReminders(Settings& s, bool strict);

}  // namespace bw
