// The settings file of an account: "settings-<account id>.json" in the data
// folder, the record as a JSON object in field order, indented by two spaces and
// written atomically. No locks: the account serialises its own writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "settings/settings.hpp"

namespace bw {

std::filesystem::path settingsFilePath(const std::filesystem::path& dataDir,
                                       std::string_view accountId);

// Reads the file over defaultSettings() (absent keys keep their defaults, keys
// match without regard to case, unknown keys are ignored, a leading UTF-8 byte
// order mark is skipped) and normalises the result leniently. A missing or unreadable file gives
// the defaults silently; a file that does not decode gives the defaults and the log line
// "设置文件损坏，已使用默认设置：…" under `tag`, the file moved aside
// (keepDamagedFile). Never writes.
Settings loadSettingsFile(const std::filesystem::path& path, Log& log, std::string_view tag,
                          SysTime now);

// Writes `s` whole (compiled patterns are never written).
[[nodiscard]] Result<void> saveSettingsFile(const std::filesystem::path& path, const Settings& s);

}  // namespace bw
