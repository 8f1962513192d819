#include "wa/sim/sim_store.hpp"

#include "wa/sim/errors.hpp"

namespace bw::wa::sim {

namespace {

constexpr int kSchemaVersion = 1;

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

Jid jidOr(const SqlValue& v) {
  auto parsed = parseJid(sqlText(v));
  return parsed ? *parsed : Jid{};
}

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
  return std::shared_ptr<SimStore>(new SimStore(std::move(*db), std::move(account)));
}

Result<std::optional<SimStore::Linked>> SimStore::linked() {
  auto rows = db_->query(
      "SELECT jid, lid, secret, push_name, business_name, platform FROM sim_device LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Linked>();
  const auto& r = rows->front();
  Linked l;
  l.device.id = jidOr(r[0]);
  l.device.lid = jidOr(r[1]);
  l.secret = sqlText(r[2]);
  l.device.pushName = sqlText(r[3]);
  l.device.businessName = sqlText(r[4]);
  l.device.platform = sqlText(r[5]);
  return std::optional<Linked>(std::move(l));
}

Result<Device> SimStore::device(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  auto l = linked();
  if (!l) return std::unexpected(l.error());
  if (!*l) return Device{};
  return (*l)->device;
}

Result<void> SimStore::deleteDevice(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  return db_->exec("DELETE FROM sim_device");
}

Result<void> SimStore::link(const Device& device, const std::string& secret) {
  return db_->transaction([&]() -> Result<void> {
    if (auto r = db_->exec("DELETE FROM sim_device"); !r) return r;
    return db_->exec(
        "INSERT INTO sim_device (jid, lid, secret, push_name, business_name, platform) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {device.id.str(), device.lid.empty() ? std::string() : device.lid.str(), secret,
         device.pushName, device.businessName, device.platform});
  });
}

Result<void> SimStore::setOwnPushName(const std::string& name) {
  return db_->exec("UPDATE sim_device SET push_name = ?", {name});
}

Result<std::string> SimStore::ownJid() {
  auto rows = db_->query("SELECT jid FROM sim_device LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::string();
  return sqlText(rows->front().front());
}

Result<void> SimStore::putContacts(const std::vector<SharedContact>& contacts) {
  auto own = ownJid();
  if (!own) return std::unexpected(own.error());
  if (own->empty() || contacts.empty()) return {};
  return db_->transaction([&]() -> Result<void> {
    for (const auto& c : contacts) {
      auto r = db_->exec(
          "INSERT INTO sim_contacts (our_jid, their_jid, first_name, full_name, push_name, "
          "business_name) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE "
          "SET first_name = excluded.first_name, full_name = excluded.full_name, "
          "push_name = CASE WHEN excluded.push_name = '' THEN push_name "
          "ELSE excluded.push_name END, business_name = excluded.business_name",
          {*own, c.jid.withoutDevice().str(), c.info.firstName, c.info.fullName, c.info.pushName,
           c.info.businessName});
      if (!r) return r;
      if (!c.lid.empty()) {
        if (auto m = writeLidMapping(c.lid, c.jid); !m) return m;
      }
    }
    return {};
  });
}

Result<void> SimStore::putPushName(const Jid& jid, const std::string& pushName) {
  auto own = ownJid();
  if (!own) return std::unexpected(own.error());
  if (own->empty() || pushName.empty()) return {};
  std::string key = jid.withoutDevice().str();
  auto known = db_->query("SELECT push_name FROM sim_contacts WHERE our_jid = ? AND their_jid = ?",
                          {*own, key});
  if (!known) return std::unexpected(known.error());
  if (!known->empty() && sqlText(known->front().front()) == pushName) return {};
  return db_->exec(
      "INSERT INTO sim_contacts (our_jid, their_jid, push_name) VALUES (?, ?, ?) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name = excluded.push_name",
      {*own, key, pushName});
}

Result<void> SimStore::putLidMappings(const std::vector<std::pair<Jid, Jid>>& pairs) {
  // Only what is new is written, so learning from every message stays cheap.
  std::vector<std::pair<Jid, Jid>> fresh;
  for (const auto& [lid, phone] : pairs) {
    if (lid.user.empty() || phone.user.empty()) continue;
    auto known =
        db_->query("SELECT pn FROM sim_lid_map WHERE lid = ?", {lid.withoutDevice().str()});
    if (!known) return std::unexpected(known.error());
    if (known->empty() || sqlText(known->front().front()) != phone.withoutDevice().str()) {
      fresh.emplace_back(lid, phone);
    }
  }
  if (fresh.empty()) return {};
  return db_->transaction([&]() -> Result<void> {
    for (const auto& [lid, phone] : fresh) {
      if (auto r = writeLidMapping(lid, phone); !r) return r;
    }
    return {};
  });
}

Result<void> SimStore::writeLidMapping(const Jid& lid, const Jid& phone) {
  std::string l = lid.withoutDevice().str();
  std::string p = phone.withoutDevice().str();
  if (auto r = db_->exec("DELETE FROM sim_lid_map WHERE pn = ? AND lid <> ?", {p, l}); !r) {
    return r;
  }
  return db_->exec(
      "INSERT INTO sim_lid_map (lid, pn) VALUES (?, ?) "
      "ON CONFLICT (lid) DO UPDATE SET pn = excluded.pn",
      {l, p});
}

Result<ContactInfo> SimStore::contact(const Deadline& deadline, const Jid& jid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  std::vector<std::string> keys{jid.withoutDevice().str()};
  if (jid.isLid()) {
    auto pn = phoneForLid(deadline, jid);
    if (!pn) return std::unexpected(pn.error());
    if (!pn->empty()) keys.push_back(pn->str());
  }
  for (const auto& key : keys) {
    auto rows = db_->query(
        "SELECT first_name, full_name, push_name, business_name FROM sim_contacts "
        "WHERE their_jid = ? LIMIT 1",
        {key});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) continue;
    const auto& r = rows->front();
    return ContactInfo{true, sqlText(r[0]), sqlText(r[1]), sqlText(r[2]), sqlText(r[3])};
  }
  return ContactInfo{};
}

Result<std::vector<Contact>> SimStore::contacts(const Deadline& deadline) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  auto rows = db_->query(
      "SELECT their_jid, first_name, full_name, push_name, business_name FROM sim_contacts");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Contact> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(Contact{jidOr(r[0]), ContactInfo{true, sqlText(r[1]), sqlText(r[2]),
                                                   sqlText(r[3]), sqlText(r[4])}});
  }
  return out;
}

Result<Jid> SimStore::phoneForLid(const Deadline& deadline, const Jid& lid) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  auto rows = db_->query("SELECT pn FROM sim_lid_map WHERE lid = ?", {lid.withoutDevice().str()});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Jid{};
  return jidOr(rows->front().front());
}

Result<Jid> SimStore::lidForPhone(const Deadline& deadline, const Jid& phone) {
  if (deadline.expired()) return std::unexpected(deadlineExceeded());
  auto rows = db_->query("SELECT lid FROM sim_lid_map WHERE pn = ?", {phone.withoutDevice().str()});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Jid{};
  return jidOr(rows->front().front());
}

}  // namespace bw::wa::sim
