// The simulated network's session store of one account, kept in the account's
// session database (tables "sim_device", "sim_contacts", "sim_lid_map"). The
// wa::Store side answers the program; the other functions are the network's,
// which fills the store as a real client would (linking, contact sync, push
// names and LID mappings learnt from what it receives). Thread-safe.
//
// Lookups answer from a copy of the tables held in memory and loaded at open,
// and what the copy already holds is not written again: every delivered
// message asks for names and LIDs, so neither its lookups nor its unchanged
// names touch the database. Push names and LID mappings learnt from messages
// reach the copy at once and the database in batches (see flushLearnt); every
// other write goes to the database first and reaches the copy only when it
// succeeds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

#include "wa/contact_cache.hpp"
#include "wa/session_db.hpp"
#include "wa/store.hpp"

namespace bw::wa::sim {

class SimStore final : public Store {
 public:
  [[nodiscard]] static Result<std::shared_ptr<SimStore>> open(const std::filesystem::path& file,
                                                              std::string account,
                                                              SessionDb::Warn warn = {});

  const std::string& account() const { return account_; }

  Result<Device> device(const Deadline& deadline) override;
  Result<void> deleteDevice(const Deadline& deadline) override;
  Result<ContactInfo> contact(const Deadline& deadline, const Jid& jid) override;
  Result<std::vector<Contact>> contacts(const Deadline& deadline) override;
  Result<Jid> phoneForLid(const Deadline& deadline, const Jid& lid) override;
  Result<Jid> lidForPhone(const Deadline& deadline, const Jid& phone) override;

  struct Linked {
    Device device;
    std::string secret;
  };
  // The stored device with its secret, or nothing for a blank store.
  [[nodiscard]] Result<std::optional<Linked>> linked();
  // Stores a newly linked device (replacing any other).
  [[nodiscard]] Result<void> link(const Device& device, const std::string& secret);
  [[nodiscard]] Result<void> setOwnPushName(const std::string& name);
  // An address-book entry as the phone shares it: names replaced, a push name
  // kept when the entry has none, and the person's LID when known.
  struct SharedContact {
    Jid jid;
    ContactInfo info;
    Jid lid;
  };
  [[nodiscard]] Result<void> putContacts(const std::vector<SharedContact>& contacts);
  // Records the push name somebody's messages carry.
  [[nodiscard]] Result<void> putPushName(const Jid& jid, const std::string& pushName);
  // Records which LID belongs to which phone number (pairs of LID, phone).
  [[nodiscard]] Result<void> putLidMappings(const std::vector<std::pair<Jid, Jid>>& pairs);

  // Learnt names and mappings not written yet are written in one transaction:
  // here, once kLearntBatch of them wait, before any other write and when the
  // store closes. A burst of new senders thus costs a few commits, not one
  // each. A failed batch is not retried (the copy keeps it; the next message
  // brings it again).
  static constexpr std::size_t kLearntBatch = 256;
  [[nodiscard]] Result<void> flushLearnt();
  bool hasLearnt() const;

  ~SimStore() override;

 private:
  SimStore(std::unique_ptr<SessionDb> db, std::string account)
      : db_(std::move(db)), account_(std::move(account)) {}

  // Fills the copy from the tables.
  Result<void> load() BW_REQUIRES(mu_);
  // REQUIRES: inside a transaction of db_.
  Result<void> writeLidMapping(const std::string& lid, const std::string& phone);
  Result<void> writeLearnt() BW_REQUIRES(mu_);

  // A push name (`ownJid` set: the device it was learnt for) or a LID mapping.
  struct Learnt {
    std::string ownJid;
    std::string first;   // their identity, or the LID
    std::string second;  // the push name, or the phone number
  };

  std::unique_ptr<SessionDb> db_;  // constant after construction (thread-safe itself)
  const std::string account_;

  // Held across each write, so the database and the copy change in one order.
  mutable Mutex mu_;
  std::optional<Linked> linked_ BW_GUARDED_BY(mu_);
  // The linked device's contacts and the LID mappings.
  ContactCache cache_ BW_GUARDED_BY(mu_);
  std::vector<Learnt> learnt_ BW_GUARDED_BY(mu_);  // in the order learnt
};

}  // namespace bw::wa::sim
