/*
 * Persists one account's linked device, its contacts and its LID mappings in SQLite and mirrors
 * them in linked_ and cache_. open() prepares the tables and fills the mirror through load(); from
 * then on reads use the mirror alone. link(), deleteDevice(), setOwnPushName() and putContacts()
 * drain the learnt_ queue first, then change the database, then the mirror. putPushName() and
 * putLidMappings() go the other way: mirror first, then learnt_, which writeLearnt() empties in
 * one transaction.
 */
#include "wa/sim/sim_store.hpp"

#include "wa/sim/errors.hpp"

namespace bw::wa::sim {

namespace {

constexpr int kSchemaVersion = 1;

// Every statement is IF NOT EXISTS because open() runs the script each time; a column changed here
// would therefore not reach a file that already has the table. The UNIQUE on pn makes the mapping
// one to one, which writeLidMapping() has to respect.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sim_device (
  jid TEXT PRIMARY KEY,
  lid TEXT NOT NULL DEFAULT '',
  secret TEXT NOT NULL,
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sim_contacts (
  our_jid TEXT NOT NULL REFERENCES sim_device(jid) ON DELETE CASCADE ON UPDATE CASCADE,
  their_jid TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  full_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (our_jid, their_jid)
);
CREATE TABLE IF NOT EXISTS sim_lid_map (
  lid TEXT PRIMARY KEY,
  pn TEXT NOT NULL UNIQUE
);
)sql";

// Text that does not parse becomes a default Jid, so one bad identity in a row does not make
// load() fail.
Jid jidOr(const std::string& text) {
  auto parsed = parseJid(text);
  return parsed ? *parsed : Jid{};
}

Jid jidOr(const SqlValue& v) { return jidOr(sqlText(v)); }

}  // namespace

Result<std::shared_ptr<SimStore>> SimStore::open(const std::filesystem::path& file,
                                                 std::string account, SessionDb::Warn warn) {
  auto db = SessionDb::open(file, std::move(warn));
  if (!db) return std::unexpected(db.error());
  auto version = (*db)->query("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  std::int64_t have = version->empty() ? 0 : sqlInt(version->front().front());
  if (have > kSchemaVersion) {
    return failf("session database {} is from a newer version ({})", file.string(), have);
  }
  auto upgraded = (*db)->transaction([&]() -> Result<void> {
    if (auto r = (*db)->execScript(kSchema); !r) return r;
    return (*db)->execScript("PRAGMA user_version = 1;");
  });
  if (!upgraded) return std::unexpected(upgraded.error());
  std::shared_ptr<SimStore> store(new SimStore(std::move(*db), std::move(account)));
  // load() requires mu_. Declared after `store`, the guard is released first when a failed load
  // returns, so the destructor, which locks mu_ itself, can run.
  MutexLock g(store->mu_);
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  return store;
}

Result<void> SimStore::load() {
  // One row is enough: link() deletes any device before it inserts, so the table holds at most
  // one. For the same reason the contacts below are read without filtering on our_jid.
  auto device = db_->query(
      "SELECT jid, lid, secret, push_name, business_name, platform FROM sim_device LIMIT 1");
  if (!device) return std::unexpected(device.error());
  if (!device->empty()) {
    const auto& r = device->front();
    Linked l;
    l.device.id = jidOr(r[0]);
    l.device.lid = jidOr(r[1]);
    l.secret = sqlText(r[2]);
    l.device.pushName = sqlText(r[3]);
    l.device.businessName = sqlText(r[4]);
    l.device.platform = sqlText(r[5]);
    linked_ = std::move(l);
  }
  auto contacts = db_->query(
      "SELECT their_jid, first_name, full_name, push_name, business_name FROM sim_contacts");
  if (!contacts) return std::unexpected(contacts.error());
  for (const auto& r : *contacts) {
    cache_.entry(sqlText(r[0])) =
        ContactInfo{true, sqlText(r[1]), sqlText(r[2]), sqlText(r[3]), sqlText(r[4])};
  }
  auto mappings = db_->query("SELECT lid, pn FROM sim_lid_map");
  if (!mappings) return std::unexpected(mappings.error());
  for (const auto& r : *mappings) cache_.keepLidMapping(sqlText(r[0]), sqlText(r[1]));
  return {};
}

Result<std::optional<SimStore::Linked>> SimStore::linked() {
  MutexLock g(mu_);
  return linked_;
}

// The deadline is checked once, before waiting for mu_. A blank store answers with a default
// Device, not an error.
Result<Device> SimStore::device(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return linked_ ? linked_->device : Device{};
}

// The queue is drained while the device row still exists, since queued push names carry its jid
// and their rows reference it. LID mappings reference no device and survive in both the table and
// the cache.
Result<void> SimStore::deleteDevice(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  (void)writeLearnt();
  if (auto r = db_->exec("DELETE FROM sim_device"); !r) return r;
  // The contacts went with the device (ON DELETE CASCADE).
  linked_.reset();
  cache_.forgetContacts();
  return {};
}

Result<void> SimStore::link(const Device& device, const std::string& secret) {
  MutexLock g(mu_);
  (void)writeLearnt();
  // Delete and insert share a transaction, so a failed insert leaves the previous device in place,
  // and linked_ still matches it.
  auto written = db_->transaction([&]() -> Result<void> {
    if (auto r = db_->exec("DELETE FROM sim_device"); !r) return r;
    return db_->exec(
        "INSERT INTO sim_device (jid, lid, secret, push_name, business_name, platform) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {device.id.str(), device.lid.empty() ? std::string() : device.lid.str(), secret,
         device.pushName, device.businessName, device.platform});
  });
  if (!written) return written;
  linked_ = Linked{device, secret};
  cache_.forgetContacts();
  return {};
}

Result<void> SimStore::setOwnPushName(const std::string& name) {
  MutexLock g(mu_);
  (void)writeLearnt();
  // No WHERE is needed with at most one row. On a blank store this updates nothing and still
  // succeeds.
  if (auto r = db_->exec("UPDATE sim_device SET push_name = ?", {name}); !r) return r;
  if (linked_) linked_->device.pushName = name;
  return {};
}

// Does nothing, successfully, while no device is linked. The queue is drained first so that an
// older learnt push name cannot be written later over one given here.
Result<void> SimStore::putContacts(const std::vector<SharedContact>& contacts) {
  MutexLock g(mu_);
  if (!linked_ || contacts.empty()) return {};
  (void)writeLearnt();
  const std::string own = linked_->device.id.str();
  auto written = db_->transaction([&]() -> Result<void> {
    for (const auto& c : contacts) {
      // The CASE keeps the stored push name when the entry has none: a row with push name "Ann"
      // that receives full name "Ann Lee" and an empty push name ends with both.
      auto r = db_->exec(
          "INSERT INTO sim_contacts (our_jid, their_jid, first_name, full_name, push_name, "
          "business_name) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE "
          "SET first_name = excluded.first_name, full_name = excluded.full_name, "
          "push_name = CASE WHEN excluded.push_name = '' THEN push_name "
          "ELSE excluded.push_name END, business_name = excluded.business_name",
          {own, c.jid.withoutDevice().str(), c.info.firstName, c.info.fullName, c.info.pushName,
           c.info.businessName});
      if (!r) return r;
      if (!c.lid.empty()) {
        auto m = writeLidMapping(c.lid.withoutDevice().str(), c.jid.withoutDevice().str());
        if (!m) return m;
      }
    }
    return {};
  });
  if (!written) return written;
  for (const auto& c : contacts) {
    ContactInfo& kept = cache_.entry(c.jid.withoutDevice().str());
    // Same rule as the CASE in the SQL; the old push name must be taken before `kept` is
    // overwritten.
    std::string pushName = c.info.pushName.empty() ? kept.pushName : c.info.pushName;
    kept = c.info;
    kept.found = true;
    kept.pushName = std::move(pushName);
    if (!c.lid.empty()) {
      cache_.keepLidMapping(c.lid.withoutDevice().str(), c.jid.withoutDevice().str());
    }
  }
  return {};
}

Result<void> SimStore::putPushName(const Jid& jid, const std::string& pushName) {
  MutexLock g(mu_);
  if (!linked_ || pushName.empty()) return {};
  std::string key = jid.withoutDevice().str();
  // An unchanged name ends here, so repeated messages from one sender queue nothing.
  if (const ContactInfo* known = cache_.find(key); known && known->pushName == pushName) {
    return {};
  }
  ContactInfo& kept = cache_.entry(key);
  kept.found = true;
  kept.pushName = pushName;
  // The device's jid is stored with the name, because a non-empty ownJid is how writeLearnt()
  // tells a push name from a LID mapping.
  learnt_.push_back({linked_->device.id.str(), std::move(key), pushName});
  return learnt_.size() >= kLearntBatch ? writeLearnt() : Result<void>{};
}

Result<void> SimStore::putLidMappings(const std::vector<std::pair<Jid, Jid>>& pairs) {
  MutexLock g(mu_);
  for (const auto& [lid, phone] : pairs) {
    if (lid.user.empty() || phone.user.empty()) continue;
    std::string l = lid.withoutDevice().str();
    std::string p = phone.withoutDevice().str();
    if (cache_.maps(l, p)) continue;
    cache_.keepLidMapping(l, p);
    learnt_.push_back({{}, std::move(l), std::move(p)});
  }
  // Checked after the loop, so a call is never split: 300 new pairs on an empty queue go out as
  // one batch of 300.
  return learnt_.size() >= kLearntBatch ? writeLearnt() : Result<void>{};
}

Result<void> SimStore::flushLearnt() {
  MutexLock g(mu_);
  return writeLearnt();
}

bool SimStore::hasLearnt() const {
  MutexLock g(mu_);
  return !learnt_.empty();
}

SimStore::~SimStore() {
  MutexLock g(mu_);
  (void)writeLearnt();
}

Result<void> SimStore::writeLearnt() {
  if (learnt_.empty()) return {};
  // The queue is emptied before the transaction, so it is empty afterwards whether or not the
  // write succeeds.
  std::vector<Learnt> batch = std::exchange(learnt_, {});
  // Applied in the order learnt, so the tables end as the copy did.
  return db_->transaction([&]() -> Result<void> {
    for (const auto& l : batch) {
      // A sender without a row gets one with only the push name; an existing row keeps its other
      // names.
      auto r =
          l.ownJid.empty()
              ? writeLidMapping(l.first, l.second)
              : db_->exec(
                    "INSERT INTO sim_contacts (our_jid, their_jid, push_name) VALUES (?, ?, ?) "
                    "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name = "
                    "excluded.push_name",
                    {l.ownJid, l.first, l.second});
      if (!r) return r;
    }
    return {};
  });
}

Result<void> SimStore::writeLidMapping(const std::string& lid, const std::string& phone) {
  // Frees the phone number from any other LID. If P was mapped to L1 and now belongs to L2, row
  // (L1, P) must go first: the upsert below resolves conflicts on lid only, so the UNIQUE on pn
  // would reject (L2, P).
  if (auto r = db_->exec("DELETE FROM sim_lid_map WHERE pn = ? AND lid <> ?", {phone, lid}); !r) {
    return r;
  }
  return db_->exec(
      "INSERT INTO sim_lid_map (lid, pn) VALUES (?, ?) "
      "ON CONFLICT (lid) DO UPDATE SET pn = excluded.pn",
      {lid, phone});
}

Result<ContactInfo> SimStore::contact(const Deadline& deadline, const Jid& jid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  // Includes names still waiting in learnt_, since putPushName() updates the cache before
  // queueing.
  return cache_.contact(jid);
}

Result<std::vector<Contact>> SimStore::contacts(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.contacts();
}

Result<Jid> SimStore::phoneForLid(const Deadline& deadline, const Jid& lid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.phoneForLid(lid);
}

Result<Jid> SimStore::lidForPhone(const Deadline& deadline, const Jid& phone) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  MutexLock g(mu_);
  return cache_.lidForPhone(phone);
}

}  // namespace bw::wa::sim
