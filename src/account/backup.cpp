#include "account/backup.hpp"

#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/tokens.hpp"
#include "settings/normalize.hpp"
#include "settings/patch.hpp"

namespace bw {

namespace {

// One value of a parsed text, read where it lies instead of copied.
struct JsonPart {
  const Json* value = nullptr;
};

}  // namespace

template <>
struct Codec<JsonPart> {
  static void decode(const Json& j, JsonPart& out, DecodeContext&) { out.value = &j; }
};

namespace {

struct Backup {
  // Starts at 0, so a file without a version can't pass for version 1.
  std::int64_t version = 0;
  std::string exportedAt;
  std::map<std::string, Json> accounts;
  std::optional<Global> global;

  static constexpr auto jsonFields() {
    return std::tuple{field("version", &Backup::version), field("exportedAt", &Backup::exportedAt),
                      field("accounts", &Backup::accounts), field("global", &Backup::global)};
  }
};

// A backup file as restoreBackup reads it: each account's settings stay in the
// parsed text.
struct RestoredBackup {
  std::int64_t version = 0;
  std::map<std::string, JsonPart> accounts;
  std::optional<Global> global;

  static constexpr auto jsonFields() {
    return std::tuple{field("version", &RestoredBackup::version),
                      field("accounts", &RestoredBackup::accounts),
                      field("global", &RestoredBackup::global)};
  }
};

// What a restored file may hold, checked while it is read: no more of each list
// than the program keeps, so that a body of little values cannot make a
// structure in memory many times its size. A file the program wrote (every list
// full, ten accounts) holds about a third of kRestoreValues.
constexpr std::pair<std::string_view, std::size_t> kRestoreItemsUnder[] = {
    {"accounts", kMaxAccounts},   {"rules", kMaxRules}, {"schedules", kMaxSchedules},
    {"reminders", kMaxReminders}, {"lives", kMaxLives}, {"blacklist", kBlacklistMax},
};
constexpr std::size_t kRestoreValues = 1'000'000;
constexpr std::size_t kRestoreListItems = 10'000;
// The settings are nested 6 deep in a backup (file, accounts, account, rules,
// rule, groups); a little more for what a later version may add.
constexpr std::size_t kRestoreDepth = 10;

constexpr JsonLimits kRestoreLimits{.maxDepth = kRestoreDepth,
                                    .maxValues = kRestoreValues,
                                    .maxItems = kRestoreListItems,
                                    .itemsUnder = kRestoreItemsUnder};

}  // namespace

std::string rfc3339Local(SysTime t) {
  LocalTime local = localTime(t);
  std::string zone = "Z";
  // The sign is taken first so the divisions work on a positive number: -12600 seconds gives '-',
  // 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30". An offset of 0 keeps "Z".
  if (long offset = local.utcOffsetSeconds; offset != 0) {
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.year, local.month, local.day,
                     local.hour, local.minute, local.second, zone);
}

Json makeBackup(const Accounts& accounts, const GlobalStore& global, const Clock& clock) {
  Backup b;
  b.version = 1;
  b.exportedAt = rfc3339Local(clock.now());
  for (const auto& account : accounts.all())
    b.accounts[account->id] = toJson(*account->getSettings());
  // A copy, so clearing the key leaves the live program-wide data alone.
  Global g = *global.getGlobal();
  g.ai.apiKey.clear();
  b.global = std::move(g);
  return toJson(b);
}

namespace {

// Go-style "[a b c]" for lists in operator messages.
std::string bracketList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

// Keeps the groups the target manages; false when none remain of a non-empty list.
bool keepManagedGroups(NumberList& groups, const Settings& target) {
  // A list that is empty from the start isn't bound to groups and passes unchanged. It must be
  // told apart from one emptied here: {1, 2} becomes {2} when the target manages just 2, but {}
  // and false when it manages neither.
  if (groups.empty()) return true;
  std::erase_if(groups, [&](std::int64_t g) { return !target.isManaged(g); });
  return !groups.empty();
}

// Copies one part of the settings to `target`: a section as a whole, the rules
// and schedules without those bound to groups `target` does not manage (counted
// in `dropped`); copied schedules get new ids.
template <class T>
void copyPart(T& to, const T& from, const Settings&, int&) {
  to = from;
}

void copyPart(std::vector<Rule>& to, const std::vector<Rule>& from, const Settings& target,
              int& dropped) {
  to.clear();
  for (Rule rule : from) {
    if (keepManagedGroups(rule.groups, target)) {
      to.push_back(std::move(rule));
    } else {
      ++dropped;
    }
  }
}

void copyPart(std::vector<Schedule>& to, const std::vector<Schedule>& from, const Settings& target,
              int& dropped) {
  to.clear();
  for (Schedule schedule : from) {
    if (!keepManagedGroups(schedule.groups, target)) {
      ++dropped;
      continue;
    }
    schedule.id = randToken(8);
    to.push_back(std::move(schedule));
  }
}

// Copies every part of `from` that `section` carries into `next`.
void copySection(const Settings& from, Settings& next, std::string_view section, int& dropped) {
  auto copyIfCarried = [&](const auto& field) {
    if (copySectionOf(field.key) == section)
      copyPart(next.*(field.member), from.*(field.member), next, dropped);
  };
  std::apply([&](const auto&... field) { (copyIfCarried(field), ...); }, Settings::jsonFields());
}

}  // namespace

Result<RestoreResult> restoreBackup(std::string_view contents, const Accounts& accounts,
                                    GlobalStore& global, const Clock& clock) {
  auto parsed = parseJson(contents, kRestoreLimits);
  if (!parsed) return fail("不是有效的备份文件");
  RestoredBackup backup;
  if (!fromJson(*parsed, backup) || backup.version != 1) return fail("不是有效的备份文件");

  RestoreResult result;
  std::vector<std::pair<Account*, Settings>> prepared;
  for (const auto& [id, settings] : backup.accounts) {
    Account* account = accounts.find(id);
    if (account == nullptr) {
      result.skipped.push_back(id);
      continue;
    }
    auto next = applyParsedSettingsPatch(defaultSettings(), *settings.value, clock.now());
    if (!next) return failf("账号 {} 的设置有误：{}", id, next.error());
    prepared.emplace_back(account, std::move(*next));
  }

  for (auto& [account, settings] : prepared) {
    auto updated = account->updateSettings(
        [&settings](const Settings&) -> Result<Settings> { return std::move(settings); });
    if (!updated) {
      return failf("恢复到 {} 时失败（已恢复：{}）：{}", account->id, bracketList(result.restored),
                   updated.error());
    }
    result.restored.push_back(account->id);
  }

  if (backup.global) {
    const Global& incoming = *backup.global;
    auto updated = global.updateGlobal([&incoming](Global& g) -> Result<void> {
      g.blacklist = incoming.blacklist;
      g.alert = incoming.alert;
      if (!incoming.ai.baseURL.empty() || !incoming.ai.model.empty()) {
        std::string key = std::move(g.ai.apiKey);
        g.ai = incoming.ai;
        if (g.ai.apiKey.empty()) g.ai.apiKey = std::move(key);
      }
      return {};
    });
    if (!updated) return failf("账号设置已恢复，但黑名单/掉线提醒恢复失败：{}", updated.error());
  }
  return result;
}

Result<std::vector<std::string>> copySettings(const Account& source, const Accounts& accounts,
                                              const std::vector<std::string>& targets,
                                              const std::vector<std::string>& sections) {
  auto from = source.getSettings();
  std::vector<std::string> done;
  for (const auto& targetId : targets) {
    Account* target = accounts.find(targetId);
    if (target == nullptr || target == &source) continue;
    int dropped = 0;
    auto changed = target->updateSettings([&](const Settings& current) -> Result<Settings> {
      Settings next = cloneSettings(current, target->clock().now());
      dropped = 0;
      for (const auto& section : sections) {
        if (isCopySection(section)) copySection(*from, next, section, dropped);
      }
      if (auto valid = normalizeSettings(next, true, target->clock().now()); !valid) {
        return std::unexpected(valid.error());
      }
      return next;
    });
    if (!changed) return std::unexpected(changed.error());
    if (dropped > 0) {
      done.push_back(fmt::format("{}（{} 条只对特定群生效、而该号没有托管这些群的规则/任务未复制）",
                                 target->name, dropped));
    } else {
      done.push_back(target->name);
    }
  }
  return done;
}

}  // namespace bw
