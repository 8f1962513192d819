/*
 * Gives one account's session durable storage in SQLite behind an in-memory copy. Opening creates
 * the tables, checks the schema version and fills the copy; from then on lookups take the mutex
 * and answer from the copy alone. A put compares its input with the copy, writes just the
 * differences to the database, and applies those same differences to the copy once the write has
 * succeeded. The mutex is held from the comparison to the last change of the copy, so two writers
 * cannot interleave.
 */
#include "wa/engine/engine_store.hpp"

#include "wa/errors.hpp"

namespace bw::wa::engine {

namespace {

// A file with a higher stored number is refused by open; a lower or missing number is overwritten
// with this one after the script has run.
constexpr int kSchemaVersion = 1;

// Runs at every open, so each statement must tolerate tables that exist; editing a column here
// does not change a table already created. The CHECK on `only` limits engine_device to one row,
// and UNIQUE on pn allows a phone number a single LID, which writeLidMapping has to respect.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS engine_meta (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS engine_device (
  only INTEGER PRIMARY KEY CHECK (only = 1),
  creds TEXT NOT NULL,
  jid TEXT NOT NULL DEFAULT '',
  lid TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS engine_keys (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (kind, id)
);
CREATE TABLE IF NOT EXISTS engine_contacts (
  jid TEXT PRIMARY KEY,
  first_name TEXT NOT NULL DEFAULT '',
  full_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS engine_lid_map (
  lid TEXT PRIMARY KEY,
  pn TEXT NOT NULL UNIQUE
);
)sql";

Error deadlineExceeded() { return seamError(ErrorCode::TimedOut, "context deadline exceeded"); }

// Keeps the database's text but sets the Storage code, so callers can tell a failed store from
// other errors.
Error storageError(const Error& e) { return seamError(ErrorCode::Storage, e.text); }

// Text that does not parse, including the '' a column holds when there is no identity, becomes an
// empty Jid instead of failing the load.
Jid jidOr(const std::string& text) {
  auto parsed = parseJid(text);
  return parsed ? *parsed : Jid{};
}

std::string textOr(const Jid& jid) { return jid.empty() ? std::string() : jid.str(); }

// Two absent devices are equal, and an absent one never equals a present one. putCreds skips its
// write on a match, so a field missing from this comparison would not be saved when it alone
// changes.
bool sameDevice(const std::optional<Device>& a, const std::optional<Device>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id && a->lid == b->lid && a->pushName == b->pushName &&
         a->businessName == b->businessName && a->platform == b->platform;
}

}  // namespace

Result<std::shared_ptr<EngineStore>> EngineStore::open(const std::filesystem::path& file,
                                                       std::string account, SessionDb::Warn warn) {
  auto db = SessionDb::open(file, std::move(warn));
  if (!db) return std::unexpected(storageError(db.error()));
  // The file may hold another backend's tables too (the simulated network's
  // after a demo), so this backend's schema version is kept in a table of its
  // own rather than in the file's user version.
  auto upgraded = (*db)->transaction([&]() -> Result<void> {
    if (auto r = (*db)->execScript(kSchema); !r) return r;
    auto version = (*db)->query("SELECT value FROM engine_meta WHERE name = 'schema'");
    if (!version) return std::unexpected(version.error());
    // A new file has no row and counts as 0: 0 > 1 is false, so it passes and 1 is stored. A file
    // holding 2 is refused.
    std::int64_t have = version->empty() ? 0 : sqlInt(version->front().front());
    if (have > kSchemaVersion) {
      return failf("session database {} is from a newer version ({})", file.string(), have);
    }
    return (*db)->exec("INSERT OR REPLACE INTO engine_meta (name, value) VALUES ('schema', ?)",
                       {std::int64_t{kSchemaVersion}});
  });
  if (!upgraded) return std::unexpected(storageError(upgraded.error()));
  // The constructor is private, so std::make_shared could not reach it. The store takes over the
  // database here; `db` must not be used below.
  std::shared_ptr<EngineStore> store(new EngineStore(std::move(*db), std::move(account)));
  // No other thread knows the store yet; the lock meets load's requirement. Declared after
  // `store`, it is released before a failed load destroys the mutex with the store.
  MutexLock g(store->mu_);
  if (auto loaded = store->load(); !loaded) return std::unexpected(storageError(loaded.error()));
  return store;
}

// Expects the members to be empty. It stops at the first failing query with the copy partly
// filled, which open answers by dropping the store.
Result<void> EngineStore::load() {
  auto device =
      db_->query("SELECT creds, jid, lid, push_name, business_name, platform FROM engine_device");
  if (!device) return std::unexpected(device.error());
  if (!device->empty()) {
    const auto& r = device->front();
    creds_ = sqlText(r[0]);
    Jid id = jidOr(sqlText(r[1]));
    // Credentials can exist before linking: putCreds without a device stores an empty jid. Then
    // creds_ is filled while device_ stays unset.
    if (!id.empty()) {
      device_ = Device{id, jidOr(sqlText(r[2])), sqlText(r[3]), sqlText(r[4]), sqlText(r[5])};
    }
  }
  auto keys = db_->query("SELECT kind, id, value FROM engine_keys");
  if (!keys) return std::unexpected(keys.error());
  for (const auto& r : *keys) keys_[sqlText(r[0])][sqlText(r[1])] = sqlText(r[2]);
  auto contacts = db_->query(
      "SELECT jid, first_name, full_name, push_name, business_name FROM engine_contacts");
  if (!contacts) return std::unexpected(contacts.error());
  for (const auto& r : *contacts) {
    cache_.entry(sqlText(r[0])) =
        ContactInfo{true, sqlText(r[1]), sqlText(r[2]), sqlText(r[3]), sqlText(r[4])};
  }
  auto mappings = db_->query("SELECT lid, pn FROM engine_lid_map");
  if (!mappings) return std::unexpected(mappings.error());
  for (const auto& r : *mappings) cache_.keepLidMapping(sqlText(r[0]), sqlText(r[1]));
  return {};
}

// With no linked device this succeeds with a blank Device, not an error, so the caller has to look
// at its id.
Result<Device> EngineStore::device(const Deadline& deadline) {
  // The deadline is tested once, before waiting for the mutex; time spent waiting for the lock is
  // not counted against it.
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return device_.value_or(Device{});
}

// Clears the four data tables in one transaction and leaves engine_meta, so the schema version
// survives. The copy is emptied after that succeeds; on failure it still holds the old session.
Result<void> EngineStore::deleteDevice(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  auto deleted = db_->transaction([&]() -> Result<void> {
    for (const char* sql : {"DELETE FROM engine_device", "DELETE FROM engine_keys",
                            "DELETE FROM engine_contacts", "DELETE FROM engine_lid_map"}) {
      if (auto r = db_->exec(sql); !r) return r;
    }
    return {};
  });
  if (!deleted) return std::unexpected(storageError(deleted.error()));
  creds_.clear();
  device_.reset();
  keys_.clear();
  cache_.forgetAll();
  return {};
}

std::string EngineStore::creds() const {
  MutexLock g(mu_);
  return creds_;
}

Result<void> EngineStore::putCreds(const std::string& credsJson,
                                   const std::optional<Device>& device) {
  MutexLock g(mu_);
  // Both parts must match to skip the write: the same credentials with a changed push name are
  // still written.
  if (credsJson == creds_ && sameDevice(device, device_)) return {};
  // Without a device the identity columns are overwritten with empty texts; an earlier identity is
  // not kept.
  Device d = device.value_or(Device{});
  auto written = db_->exec(
      "INSERT INTO engine_device (only, creds, jid, lid, push_name, business_name, platform) "
      "VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT (only) DO UPDATE SET creds = excluded.creds, "
      "jid = excluded.jid, lid = excluded.lid, push_name = excluded.push_name, "
      "business_name = excluded.business_name, platform = excluded.platform",
      {credsJson, textOr(d.id), textOr(d.lid), d.pushName, d.businessName, d.platform});
  if (!written) return std::unexpected(storageError(written.error()));
  creds_ = credsJson;
  device_ = device;
  return {};
}

// Results follow the order of `ids`, but ids without a value are left out, so positions need not
// line up with the request. An unknown kind gives an empty list.
std::vector<std::pair<std::string, std::string>> EngineStore::keys(
    const std::string& kind, const std::vector<std::string>& ids) const {
  MutexLock g(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  auto k = keys_.find(kind);
  if (k == keys_.end()) return out;
  for (const auto& id : ids) {
    if (auto v = k->second.find(id); v != k->second.end()) out.emplace_back(id, v->second);
  }
  return out;
}

Result<void> EngineStore::putKeys(const std::vector<KeyWrite>& writes) {
  MutexLock g(mu_);
  // Points into `writes`, which the caller keeps alive for the whole call, so values are not
  // copied before they are needed.
  std::vector<const KeyWrite*> fresh;
  for (const auto& w : writes) {
    auto k = keys_.find(w.kind);
    const std::string* have = nullptr;
    if (k != keys_.end()) {
      if (auto v = k->second.find(w.id); v != k->second.end()) have = &v->second;
    }
    // A set is redundant when the stored text is equal, a delete when nothing is stored. Deleting
    // an absent id therefore causes no database work.
    bool same = w.value ? (have && *have == *w.value) : !have;
    if (!same) fresh.push_back(&w);
  }
  if (fresh.empty()) return {};
  auto written = db_->transaction([&]() -> Result<void> {
    for (const KeyWrite* w : fresh) {
      auto r = w->value ? db_->exec(
                              "INSERT INTO engine_keys (kind, id, value) VALUES (?, ?, ?) "
                              "ON CONFLICT (kind, id) DO UPDATE SET value = excluded.value",
                              {w->kind, w->id, *w->value})
                        : db_->exec("DELETE FROM engine_keys WHERE kind = ? AND id = ?",
                                    {w->kind, w->id});
      if (!r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(storageError(written.error()));
  for (const KeyWrite* w : fresh) {
    if (w->value) {
      keys_[w->kind][w->id] = *w->value;
    } else if (auto k = keys_.find(w->kind); k != keys_.end()) {
      k->second.erase(w->id);
    }
  }
  return {};
}

Result<void> EngineStore::putContacts(const std::vector<ContactUpdate>& updates) {
  MutexLock g(mu_);
  // The merged entries that differ from the copy, by key.
  std::map<std::string, ContactInfo> changed;
  std::vector<std::pair<Jid, Jid>> lids;
  for (const auto& u : updates) {
    // Skips the whole update, its LID included.
    if (u.jid.user.empty()) continue;
    std::string key = u.jid.withoutDevice().str();
    auto base = changed.find(key);
    const ContactInfo* stored = cache_.find(key);
    // Starts from the result of an earlier update in this batch, then the stored entry, then a
    // blank one. If one update brings a full name and the next a push name for the same person,
    // both survive.
    ContactInfo merged = base != changed.end() ? base->second : stored ? *stored : ContactInfo{};
    ContactInfo before = merged;
    merged.found = true;
    if (u.fullName) merged.fullName = *u.fullName;
    if (u.firstName) merged.firstName = *u.firstName;
    // An empty push name is ignored, whereas an empty full, first or business name replaces the
    // old one.
    if (u.pushName && !u.pushName->empty()) merged.pushName = *u.pushName;
    if (u.businessName) merged.businessName = *u.businessName;
    // A person not seen before gets an entry even when the update carries no names, so that later
    // lookups find them.
    bool known = stored != nullptr || base != changed.end();
    if (!known || merged.fullName != before.fullName || merged.firstName != before.firstName ||
        merged.pushName != before.pushName || merged.businessName != before.businessName) {
      changed[key] = merged;
    }
    if (!u.lid.empty()) lids.emplace_back(u.lid, u.jid);
  }
  auto mappings = freshMappings(lids);
  if (changed.empty() && mappings.empty()) return {};
  // Contacts and the mappings learnt with them share one transaction, so neither is stored without
  // the other.
  auto written = db_->transaction([&]() -> Result<void> {
    for (const auto& [key, c] : changed) {
      auto r = db_->exec(
          "INSERT INTO engine_contacts (jid, first_name, full_name, push_name, business_name) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT (jid) DO UPDATE SET first_name = "
          "excluded.first_name, full_name = excluded.full_name, push_name = excluded.push_name, "
          "business_name = excluded.business_name",
          {key, c.firstName, c.fullName, c.pushName, c.businessName});
      if (!r) return r;
    }
    for (const auto& [lid, phone] : mappings) {
      if (auto r = writeLidMapping(lid, phone); !r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(storageError(written.error()));
  for (auto& [key, c] : changed) cache_.entry(key) = std::move(c);
  for (const auto& [lid, phone] : mappings) cache_.keepLidMapping(lid, phone);
  return {};
}

Result<void> EngineStore::putLidMappings(const std::vector<std::pair<Jid, Jid>>& pairs) {
  MutexLock g(mu_);
  auto fresh = freshMappings(pairs);
  if (fresh.empty()) return {};
  auto written = db_->transaction([&]() -> Result<void> {
    for (const auto& [lid, phone] : fresh) {
      if (auto r = writeLidMapping(lid, phone); !r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(storageError(written.error()));
  for (const auto& [lid, phone] : fresh) cache_.keepLidMapping(lid, phone);
  return {};
}

std::vector<std::pair<std::string, std::string>> EngineStore::freshMappings(
    const std::vector<std::pair<Jid, Jid>>& pairs) const {
  std::vector<std::pair<std::string, std::string>> fresh;
  for (const auto& [lid, phone] : pairs) {
    // Both sides need a user part and the right server; a swapped pair, or a group in place of a
    // phone, is dropped silently.
    if (lid.user.empty() || phone.user.empty() || !lid.isLid() || !phone.isUser()) continue;
    std::string l = lid.withoutDevice().str();
    std::string p = phone.withoutDevice().str();
    if (cache_.maps(l, p)) continue;
    bool queued = false;
    // Catches repeats within the batch, such as two devices of one person, which become equal once
    // the device is removed.
    for (const auto& f : fresh) queued = queued || (f.first == l && f.second == p);
    if (!queued) fresh.emplace_back(l, p);
  }
  return fresh;
}

// If a phone moves from LID A to LID B, A's row must go first: the upsert resolves conflicts on
// lid only, and the insert would break UNIQUE on pn. A LID that gets a new phone is handled by the
// upsert itself.
Result<void> EngineStore::writeLidMapping(const std::string& lid, const std::string& phone) {
  if (auto r = db_->exec("DELETE FROM engine_lid_map WHERE pn = ? AND lid <> ?", {phone, lid});
      !r) {
    return r;
  }
  return db_->exec(
      "INSERT INTO engine_lid_map (lid, pn) VALUES (?, ?) "
      "ON CONFLICT (lid) DO UPDATE SET pn = excluded.pn",
      {lid, phone});
}

Result<ContactInfo> EngineStore::contact(const Deadline& deadline, const Jid& jid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.contact(jid);
}

Result<std::vector<Contact>> EngineStore::contacts(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.contacts();
}

// Sees the mappings loaded at open and those added after a successful write, never one whose
// transaction failed.
Result<Jid> EngineStore::phoneForLid(const Deadline& deadline, const Jid& lid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.phoneForLid(lid);
}

Result<Jid> EngineStore::lidForPhone(const Deadline& deadline, const Jid& phone) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.lidForPhone(phone);
}

}  // namespace bw::wa::engine
