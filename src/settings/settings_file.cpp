/*
 * Loads and saves an account's settings as one JSON file. Loading lays the file's keys over the
 * defaults and then normalises, so the caller gets a usable record whatever state the file was in.
 */
#include "settings/settings_file.hpp"

#include <string>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "settings/normalize.hpp"

namespace bw {

std::filesystem::path settingsFilePath(const std::filesystem::path& dataDir,
                                       std::string_view accountId) {
  return dataDir / ("settings-" + std::string(accountId) + ".json");
}

Settings loadSettingsFile(const std::filesystem::path& path, Log& log, std::string_view tag,
                          SysTime now) {
  Settings s = defaultSettings();
  auto content = readFileIfExists(path);
  // The outer test covers a failed read, the inner one an absent file; both keep the defaults.
  if (content && *content) {
    std::string_view text = **content;
    // Editors on Windows like to put a byte order mark in front.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto decoded = decodeJson(text, s); !decoded) {
      log.say(tag, "设置文件损坏，已使用默认设置：{}；{}", decoded.error(),
              keepDamagedFileNote(path, now));
      // Starts afresh, since a failed decode may already have overwritten some fields.
      s = defaultSettings();
    }
  }
  (void)normalizeSettings(s, false, now);
  return s;
}

Result<void> saveSettingsFile(const std::filesystem::path& path, const Settings& s) {
  return saveJSON(path, toJson(s));
}

}  // namespace bw
