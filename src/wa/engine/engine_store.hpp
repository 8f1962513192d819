// The engine backend's session store of one account, kept in the account's
// session database (tables "engine_device", "engine_keys", "engine_contacts",
// "engine_lid_map"). The wa::Store side answers the program; the other
// functions answer the engine, which keeps nothing on disk: the WhatsApp
// client library's credentials and signal keys (JSON texts the store never
// reads), and the contacts and LID mappings the engine learns.
//
// Lookups answer from a copy of the tables held in memory and loaded at open;
// writes go to the database first (each batch in one transaction) and reach
// the copy only when they succeed; what the copy already holds is not written
// again. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "wa/contact_cache.hpp"
#include "wa/session_db.hpp"
#include "wa/store.hpp"

namespace bw::wa::engine {

class EngineStore final : public Store {
 public:
  [[nodiscard]] static Result<std::shared_ptr<EngineStore>> open(const std::filesystem::path& file,
                                                                 std::string account,
                                                                 SessionDb::Warn warn = {});

  const std::string& account() const { return account_; }

  Result<Device> device(const Deadline& deadline) override;
  // Deletes the device with its credentials, keys, contacts and LID mappings.
  Result<void> deleteDevice(const Deadline& deadline) override;
  Result<ContactInfo> contact(const Deadline& deadline, const Jid& jid) override;
  Result<std::vector<Contact>> contacts(const Deadline& deadline) override;
  Result<Jid> phoneForLid(const Deadline& deadline, const Jid& lid) override;
  Result<Jid> lidForPhone(const Deadline& deadline, const Jid& phone) override;

  // The stored credentials (a JSON text), empty for a blank store.
  std::string creds() const;
  // Replaces the credentials; `device` is what they link (none: not linked yet).
  [[nodiscard]] Result<void> putCreds(const std::string& credsJson,
                                      const std::optional<Device>& device);

  // The stored values (JSON texts) of those of `ids` that have one.
  std::vector<std::pair<std::string, std::string>> keys(const std::string& kind,
                                                        const std::vector<std::string>& ids) const;
  // Sets (or, without a value, deletes) keys, all in one transaction.
  struct KeyWrite {
    std::string kind;
    std::string id;
    std::optional<std::string> value;
  };
  [[nodiscard]] Result<void> putKeys(const std::vector<KeyWrite>& writes);

  // What the engine learnt of people: names it left out stay as they were.
  struct ContactUpdate {
    Jid jid;
    std::optional<std::string> fullName;
    std::optional<std::string> firstName;
    std::optional<std::string> pushName;
    std::optional<std::string> businessName;
    Jid lid;
  };
  [[nodiscard]] Result<void> putContacts(const std::vector<ContactUpdate>& updates);
  // Records which LID belongs to which phone number (pairs of LID, phone).
  [[nodiscard]] Result<void> putLidMappings(const std::vector<std::pair<Jid, Jid>>& pairs);

 private:
  EngineStore(std::unique_ptr<SessionDb> db, std::string account)
      : db_(std::move(db)), account_(std::move(account)) {}

  Result<void> load() BW_REQUIRES(mu_);
  // The mappings of `pairs` that the copy does not hold yet, as texts.
  std::vector<std::pair<std::string, std::string>> freshMappings(
      const std::vector<std::pair<Jid, Jid>>& pairs) const BW_REQUIRES(mu_);
  // REQUIRES: inside a transaction of db_.
  Result<void> writeLidMapping(const std::string& lid, const std::string& phone);

  std::unique_ptr<SessionDb> db_;  // constant after construction (thread-safe itself)
  const std::string account_;

  // Held across each write, so the database and the copy change in one order.
  mutable Mutex mu_;
  std::string creds_ BW_GUARDED_BY(mu_);
  std::optional<Device> device_ BW_GUARDED_BY(mu_);
  // kind -> id -> value
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> keys_
      BW_GUARDED_BY(mu_);
  ContactCache cache_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::wa::engine
