// Backup, restore and copying of settings across accounts. A backup holds every
// account's settings and the program-wide data without secrets (the AI key is
// emptied; passwords and tokens live in config.json, which is not included).
// Restoring validates every account before changing any; copying moves chosen
// sections from one account to others, dropping group-bound items whose groups the
// target does not manage.
//
// Thread safety: changes go through Account::updateSettings and
// GlobalStore::updateGlobal, so these may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/accounts.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "global/global.hpp"
#include "global/global_store.hpp"

namespace bw {

// The backup file (version 1) as JSON: "version", "exportedAt" (local time, RFC
// 3339 with the zone offset), "accounts" (id -> settings as stored) and "global"
// (the program-wide data with the AI key emptied).
Json makeBackup(const Accounts& accounts, const GlobalStore& global, const Clock& clock);

struct RestoreResult {
  std::vector<std::string> restored;  // ids whose settings were replaced
  std::vector<std::string> skipped;   // ids of the file without an account here
};

// Restores a backup file's contents. Errors: "不是有效的备份文件" for a file that is
// not a version 1 backup, or holds more than the program keeps (more accounts,
// rules, schedules, reminders, live events or blacklist entries, lists of more
// than 10 000 items, deeper nesting, a million values), refused while it is read; "账号 <id>
// 的设置有误：…" when an account's settings do not validate (nothing is changed); later failures
// name what was restored already.
[[nodiscard]] Result<RestoreResult> restoreBackup(std::string_view contents,
                                                  const Accounts& accounts, GlobalStore& global,
                                                  const Clock& clock);

// Copies the named sections ("rules", "protect", "welcome", "broadcast",
// "schedules", "joinReview": the copy sections of kSettingsSections; others are
// ignored) of `source` to each target id in order, skipping unknown ids and the source itself.
// Returns one text per changed target: its name, with a note when group-bound items were left out.
// Stops at the first target that fails; earlier targets keep their copies.
[[nodiscard]] Result<std::vector<std::string>> copySettings(
    const Account& source, const Accounts& accounts, const std::vector<std::string>& targets,
    const std::vector<std::string>& sections);

// RFC 3339 local time with the zone offset, e.g. "2026-05-01T20:00:00+08:00".
std::string rfc3339Local(SysTime t);

}  // namespace bw
