#include "account/account.hpp"

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "settings/settings_file.hpp"

namespace bw {

namespace {

// The link file's content.
struct LinkRecord {
  std::int64_t linkedAt = 0;  // Unix milliseconds
  static constexpr auto jsonFields() {
    return std::tuple{field("linkedAt", &LinkRecord::linkedAt)};
  }
};

}  // namespace

Account::Account(AccountEnv env, std::string accountId, std::string displayName)
    : id(std::move(accountId)),
      name(displayName.empty() ? id : std::move(displayName)),
      settingsPath(settingsFilePath(env.dataDir, id)),
      statsPath(env.dataDir / ("stats-" + id + ".json")),
      linkPath(env.dataDir / ("linked-" + id + ".json")),
      act(activityFile(env.dataDir, id), env.clock, env.log, name),
      events(env.runtime.work, kEventQueueCapacity, kEventQueueBytes),
      eventDrops(env.runtime.timers, env.runtime.work, "event drop report",
                 [this](std::uint64_t dropped) {
                   say("待处理的事件太多，一分钟内丢弃了 {} 条", dropped);
                 }),
      sendGate(env.clock, env.runtime.timers, env.runtime.work, kSendGap, kSendQueueCapacity,
               "send gate",
               [this](std::size_t dropped) {
                 say("发送排队超时：{} 条消息到时限仍未轮到，已放弃", dropped);
               }),
      downSince(env.clock.steadyNow()),
      env_(std::move(env)),
      ownTables_(env_.memberTables ? nullptr : std::make_unique<MemberTables>()),
      memberTables_(env_.memberTables ? env_.memberTables : ownTables_.get()) {
  settings_ = std::make_shared<const Settings>(
      loadSettingsFile(settingsPath, env_.log, name, env_.clock.now()));
  // A damaged stats file keeps whatever decoded before the damage; the file is
  // moved aside before the next count overwrites it.
  if (auto text = readFile(statsPath)) {
    if (auto decoded = decodeJson(*text, stats_); !decoded) {
      env_.log.say(name, "每日计数文件损坏：{}；{}", decoded.error().text,
                   keepDamagedFileNote(statsPath, env_.clock.now()));
    }
  }
  // Without the file (linked before dates were kept) the device counts as established.
  if (auto text = readFile(linkPath)) {
    LinkRecord link;
    if (decodeJson(*text, link) && link.linkedAt > 0)
      governor.setLinkedAt(fromUnixMs(link.linkedAt));
  }
}

void Account::noteLinked() {
  const SysTime now = env_.clock.now();
  governor.setLinkedAt(now);
  if (auto saved = saveJSON(linkPath, toJson(LinkRecord{unixMs(now)})); !saved) {
    say("保存关联时间失败：{}", saved.error());
  }
}

std::shared_ptr<const Settings> Account::getSettings() const {
  MutexLock g(mu);
  return settings_;
}

Result<std::shared_ptr<const Settings>> Account::updateSettings(const SettingsChange& change) {
  MutexLock save(saveMu);
  auto changed = change(*getSettings());
  if (!changed) return std::unexpected(changed.error());
  if (auto set = setSettings(std::move(*changed)); !set) return std::unexpected(set.error());
  return getSettings();
}

Result<void> Account::setSettings(Settings settings) {
  if (auto saved = saveSettingsFile(settingsPath, settings); !saved) return saved;
  auto snapshot = std::make_shared<const Settings>(std::move(settings));
  {
    MutexLock g(mu);
    settings_ = std::move(snapshot);
  }
  emitStatus();
  return {};
}

AccountStatus Account::status() const {
  VersionedMutex::ReadHold g(mu);
  return statusHeld();
}

void Account::writeStatus(JsonWriter& out, StatusJson& kept) const {
  if (kept.account == this && kept.version == mu.version() &&
      kept.escapesHtml == out.escapesHtml() &&
      (kept.countDay.empty() || kept.countDay == todayText())) {
    out.written(kept.text);
    return;
  }
  AccountStatus s;
  {
    VersionedMutex::ReadHold g(mu);
    kept.version = mu.version();
    s = statusHeld();
    kept.countDay = s.broadcastSentToday != 0 ? stats_.date : std::string();
  }
  kept.account = this;
  kept.escapesHtml = out.escapesHtml();
  kept.text.clear();
  JsonWriter text(kept.text, kept.escapesHtml);
  writeJson(text, s);
  out.written(kept.text);
}

AccountStatus Account::statusHeld() const {
  AccountStatus s;
  s.id = id;
  s.name = name;
  s.connected = connected;
  s.selfId = selfID;
  s.nickname = nickname;
  s.state = wa.state;
  s.qr = !wa.qr.empty();
  s.pairCode = wa.pairCode;
  s.note = wa.note;
  s.managedCount = static_cast<std::int64_t>(settings_->managedGroups.size());
  // The date only matters for a count above 0 (it costs a clock read and a
  // formatted date, and the page lists every account many times a minute).
  s.broadcastSentToday =
      stats_.broadcastSent != 0 && stats_.date == todayText() ? stats_.broadcastSent : 0;
  if (task) s.broadcastTask = *task;
  return s;
}

void Account::emitStatus() const {
  if (env_.publishStatus) {
    // Snapshot and publication in one hold, so two changes racing to publish
    // reach the pages in the order they were made: the last one shown is the newest.
    MutexLock g(publishMu_);
    env_.publishStatus(status());
  }
  statusChanged.notify_all();
}

void Account::setState(std::string_view state, std::string note) {
  {
    MutexLock g(mu);
    wa.state = state;
    wa.note = std::move(note);
    // Banned, replaced, logged out: whatever the reason, the account no longer
    // works for the operator, and its status must not say it is connected.
    if (state != kStateConnected && connected) {
      connected = false;
      downSince = clock().steadyNow();
    }
  }
  emitStatus();
}

Stats Account::stats() const {
  MutexLock g(mu);
  std::string day = todayText();
  if (stats_.date == day) return stats_;
  return Stats{.date = day};
}

std::int64_t Account::count(std::int64_t Stats::*counter) {
  MutexLock g(mu);
  std::string day = todayText();
  if (stats_.date != day) stats_ = Stats{.date = day};
  std::int64_t value = ++(stats_.*counter);
  // The one file written under the account lock: it is tiny and must match memory.
  (void)saveJSON(statsPath, toJson(stats_));
  return value;
}

}  // namespace bw
