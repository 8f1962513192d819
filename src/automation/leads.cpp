#include "automation/leads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/pacing.hpp"
#include "actions/private.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

constexpr Duration kGroupInfoCallLimit = 10s;

// The records of a lead file; what does not decode is left out and reported.
std::deque<LeadRecord> readLeads(const std::filesystem::path& path, Log& log) {
  std::deque<LeadRecord> records;
  auto text = readFileIfExists(path);
  if (!text) {
    log.say({}, "读取商机记录失败：{}", text.error());
    return records;
  }
  // A file that does not exist yet is the normal first start, so it yields an empty list without a
  // log line.
  if (!*text) return records;
  auto json = parseJson(**text);
  if (!json || !(json->is_array() || json->is_null())) {
    log.say({}, "商机记录文件损坏，已忽略：{}；{}", path.filename().string(),
            keepDamagedFileNote(path, log.clock().now()));
    return records;
  }
  if (json->is_null()) return records;
  std::size_t dropped = 0;
  for (const auto& item : *json) {
    LeadRecord record;
    if (fromJson(item, record)) {
      records.push_back(std::move(record));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    log.say({}, "商机记录文件 {} 有 {} 条无法读取，已跳过", path.filename().string(), dropped);
  }
  // Records are stored newest first, so cutting the tail drops the oldest.
  if (records.size() > kLeadsKept) records.resize(kLeadsKept);
  return records;
}

// The first keyword, in list order, that occurs in `text` without regard to
// letter case.
const std::string* findKeyword(const std::vector<std::string>& keywords, std::string_view text) {
  std::string folded = foldCase(text);
  for (const auto& keyword : keywords) {
    if (folded.find(foldCase(keyword)) != std::string::npos) return &keyword;
  }
  return nullptr;
}

}  // namespace

LeadStore::LeadStore(std::filesystem::path p, Log& log, Runtime& runtime)
    : path(std::move(p)), runtime_(runtime), records_(readLeads(path, log)) {}

std::vector<LeadRecord> LeadStore::list() const {
  MutexLock g(mu_);
  return {records_.begin(), records_.end()};
}

Result<void> LeadStore::clear() {
  MutexLock w(writeMu_);
  std::string text;
  {
    MutexLock g(mu_);
    records_.clear();
    unwritten_ = false;
    lastWrite_ = runtime_.clock.steadyNow();
    text = fileTextLocked();
  }
  return writeFileAtomic(path, text);
}

bool LeadStore::admit(std::int64_t group, std::int64_t user, SteadyTime now, Duration cooldown) {
  const MemberKey key{group, user};
  MutexLock g(mu_);
  if (auto* last = last_.find(key); last && ageOf(last->at, now) < cooldown) return false;
  last_.stamp(key, now);
  last_.prune(now);
  return true;
}

void LeadStore::add(LeadRecord record) {
  MutexLock g(mu_);
  records_.push_front(std::move(record));
  if (records_.size() > kLeadsKept) records_.resize(kLeadsKept);
  unwritten_ = true;
  if (writeArmed_) return;
  // A lead after a quiet second is written at once; the others of a burst
  // wait for the second after the write before.
  writeArmed_ = runtime_.timers.at(lastWrite_ + kLeadWriteDelay, "lead file", runtime_.work,
                                   [this] { (void)writeUnwritten(true); }) != 0;
}

Result<void> LeadStore::flush() { return writeUnwritten(false); }

std::optional<std::string> LeadStore::cachedName(std::int64_t group) const {
  MutexLock g(mu_);
  auto it = names_.find(group);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void LeadStore::rememberName(std::int64_t group, const std::string& name) {
  MutexLock g(mu_);
  if (name.empty() && names_.size() >= kEmptyNamesCachedBelow) return;
  names_[group] = name;
}

Result<void> LeadStore::writeUnwritten(bool due) {
  MutexLock w(writeMu_);
  std::string text;
  {
    MutexLock g(mu_);
    if (due) writeArmed_ = false;
    if (!unwritten_) return {};
    unwritten_ = false;
    lastWrite_ = runtime_.clock.steadyNow();
    text = fileTextLocked();
  }
  return writeFileAtomic(path, text);
}

std::string LeadStore::fileTextLocked() const {
  std::string text;
  text.reserve(records_.size() * 256);
  JsonWriter out(text, /*escapeHtml=*/false, /*indent=*/2);
  out.beginArray();
  for (const auto& record : records_) writeJson(out, record);
  out.endArray();
  return text;
}

LeadStores::LeadStores(std::filesystem::path dataDir, Log& log, Runtime& runtime)
    : dataDir_(std::move(dataDir)), log_(log), runtime_(runtime) {}

LeadStore& LeadStores::leadsOf(std::string_view accountId) {
  MutexLock g(mu_);
  auto it = stores_.find(accountId);
  if (it == stores_.end()) {
    auto store = std::make_unique<LeadStore>(dataDir_ / fmt::format("leads-{}.json", accountId),
                                             log_, runtime_);
    it = stores_.emplace(std::string(accountId), std::move(store)).first;
  }
  return *it->second;
}

void LeadStores::flush() {
  std::vector<LeadStore*> stores;
  {
    MutexLock g(mu_);
    for (const auto& [id, store] : stores_) stores.push_back(store.get());
  }
  for (LeadStore* store : stores) {
    if (auto written = store->flush(); !written) {
      log_.say({}, "保存商机记录失败：{}：{}", store->path.filename().string(), written.error());
    }
  }
}

std::string groupName(Account& account, LeadStore& store, std::int64_t group) {
  // The store's lock is taken and released inside cachedName and again in rememberName, leaving
  // the call between them unlocked.
  if (auto cached = store.cachedName(group)) return *cached;
  std::string name;
  if (auto info =
          call(account, "get_group_info", Params{{"group_id", group}}, kGroupInfoCallLimit)) {
    if (auto it = info->find("group_name"); it != info->end() && it->is_string()) {
      name = it->get<std::string>();
    }
  }
  store.rememberName(group, name);
  return name;
}

void checkLead(AutoAccount& automated, LeadStores& stores, const Frame& frame,
               const Settings& settings, std::string_view text) {
  const LeadCfg& cfg = settings.leads;
  if (!cfg.enabled || cfg.keywords.empty() || text.empty()) return;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  if (cfg.onlyManaged && !settings.isManaged(group)) return;
  if (user == cfg.notifyQQ) return;
  const std::string* keyword = findKeyword(cfg.keywords, text);
  if (keyword == nullptr) return;

  Account& account = automated.account;
  LeadStore& store = stores.leadsOf(account.id);
  if (!store.admit(group, user, account.clock().steadyNow(),
                   std::chrono::minutes(cfg.cooldownMin))) {
    return;
  }

  LeadRecord record{.time = unixMs(account.clock().now()),
                    .groupId = group,
                    .groupName = {},
                    .userId = user,
                    .name = frame.sender.card.empty() ? frame.sender.nickname : frame.sender.card,
                    .keyword = *keyword,
                    .text = std::string(cutRunes(text, kLeadTextMax))};
  runEffect(automated, WhenFull::Drop,
            [&account, &store, record = std::move(record), notify = std::int64_t(cfg.notifyQQ),
             alertText = std::string(cutRunes(text, kLeadAlertTextMax))]() mutable {
              record.groupName = groupName(account, store, record.groupId);
              const LeadRecord shown = record;
              store.add(std::move(record));
              account.say("[{}] 商机：{}（{}）提到“{}”", shown.groupId, shown.name, shown.userId,
                          shown.keyword);
              if (notify == 0) return;
              std::string label = shown.groupName.empty()
                                      ? std::to_string(shown.groupId)
                                      : fmt::format("{}（{}）", shown.groupName, shown.groupId);
              std::string message =
                  fmt::format("【商机提醒】关键词“{}”\n群：{}\n成员：{}（{}）\n内容：{}",
                              shown.keyword, label, shown.name, shown.userId, alertText);
              queuePrivate(account, notify, message, SendPriority::Outreach)
                  .then([&account](Result<void> sent) {
                    if (!sent && sent.error().code != kSendNotStarted) {
                      account.say("发送商机提醒失败：{}", sent.error());
                    }
                  });
            });
}

}  // namespace bw
