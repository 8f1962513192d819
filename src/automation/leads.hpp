// Lead capture: messages that mention one of the operator's lead keywords
// (asking for a price, how to buy, ...) are recorded in a per-account log,
// "leads-<account id>.json" in the data folder (newest first, at most 300), and
// optionally reported to the operator by a private message. At most one lead
// per member and group every `cooldownMin` minutes.
//
// The lead file always holds the whole log, but it is not rewritten for every
// lead: a new lead is in it within kLeadWriteDelay, the file is written at most
// once per kLeadWriteDelay, and flush() writes what is still missing when the
// program stops. The file is written by the tree-less JSON writer.
//
// Thread safety: every store has its own lock, which guards its records, the
// cooldown table and the group names, and a write lock, taken before it, under
// which the file is written, so writes never interleave and never put an older
// log over a newer one. The stores are found through LeadStores, which has a
// lock of its own (taken before no other). No action runs under a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "account/account.hpp"
#include "automation/aged_table.hpp"
#include "automation/auto_account.hpp"
#include "connection/frames.hpp"
#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace bw {

struct LeadRecord {
  std::int64_t time = 0;  // arrival, Unix milliseconds
  std::int64_t groupId = 0;
  std::string groupName;  // empty when the lookup failed
  std::int64_t userId = 0;
  std::string name;     // the sender as shown
  std::string keyword;  // as configured
  std::string text;     // without CQ codes, at most 500 characters

  static constexpr auto jsonFields() {
    return std::tuple{field("time", &LeadRecord::time),
                      field("groupId", &LeadRecord::groupId),
                      field("groupName", &LeadRecord::groupName),
                      field("userId", &LeadRecord::userId),
                      field("name", &LeadRecord::name),
                      field("keyword", &LeadRecord::keyword),
                      field("text", &LeadRecord::text)};
  }
};

inline constexpr std::size_t kLeadsKept = 300;
inline constexpr std::size_t kLeadTextMax = 500;
inline constexpr std::size_t kLeadAlertTextMax = 200;
// Failed group-name lookups are remembered only while fewer names are cached.
inline constexpr std::size_t kEmptyNamesCachedBelow = 2000;
// How soon a new lead is in the lead file, and the least time between two
// writes of one file.
inline constexpr Duration kLeadWriteDelay = std::chrono::seconds(1);

class LeadStore {
 public:
  // Reads the lead file when it exists: records that decode are kept, a file
  // that is not a JSON list or has records that do not decode logs one line.
  // Writes run on the runtime's work pool at its timers.
  // REQUIRES: `log` and `runtime` outlive the store, and the runtime has
  // stopped before the store is destroyed.
  LeadStore(std::filesystem::path path, Log& log, Runtime& runtime);
  LeadStore(const LeadStore&) = delete;
  LeadStore& operator=(const LeadStore&) = delete;

  const std::filesystem::path path;

  // A copy of the records, newest first.
  std::vector<LeadRecord> list() const;
  // Empties the log and writes the empty file; the write error, if any.
  [[nodiscard]] Result<void> clear();

  // Whether a lead of the member in the group is due (none within `cooldown`);
  // when it is, the time is noted. One hold of the lock.
  bool admit(std::int64_t group, std::int64_t user, SteadyTime now, Duration cooldown);
  // Puts `record` in front and keeps the newest 300. The file follows within
  // kLeadWriteDelay (a write error is ignored; the next lead writes again).
  void add(LeadRecord record);
  // Writes the file now if it lacks a lead (at a clean stop); the write error.
  [[nodiscard]] Result<void> flush();

  // The cached name of a group, when looked up before (empty when that failed).
  std::optional<std::string> cachedName(std::int64_t group) const;
  // Caches a group's name; an empty one only while fewer than 2000 are cached.
  void rememberName(std::int64_t group, const std::string& name);

 private:
  // Writes the records as they are now when the file lacks a lead; `due`: the
  // write that add() arranged.
  Result<void> writeUnwritten(bool due);
  std::string fileTextLocked() const BW_REQUIRES(mu_);

  Runtime& runtime_;
  Mutex writeMu_;  // one write at a time
  mutable Mutex mu_ BW_ACQUIRED_AFTER(writeMu_);
  std::deque<LeadRecord> records_ BW_GUARDED_BY(mu_);
  AgedTable<MemberKey> last_ BW_GUARDED_BY(mu_){5000, std::chrono::hours(24)};
  std::map<std::int64_t, std::string> names_ BW_GUARDED_BY(mu_);
  bool unwritten_ BW_GUARDED_BY(mu_) = false;   // the file lacks a lead
  bool writeArmed_ BW_GUARDED_BY(mu_) = false;  // a write is due
  SteadyTime lastWrite_ BW_GUARDED_BY(mu_){};
};

// The lead stores of the program, one per account id, made on first use and
// kept for the life of the program.
class LeadStores {
 public:
  // REQUIRES: as for each store (LeadStore).
  LeadStores(std::filesystem::path dataDir, Log& log, Runtime& runtime);

  // The store of an account ("leads-<id>.json"), loading it on first use.
  LeadStore& leadsOf(std::string_view accountId);
  // Writes every lead file that lacks a lead; a failure is logged.
  void flush();

 private:
  const std::filesystem::path dataDir_;
  Log& log_;
  Runtime& runtime_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<LeadStore>, std::less<>> stores_ BW_GUARDED_BY(mu_);
};

// The lead test of one group message (`text` without CQ codes), for every
// group the account is in: when lead capture is on, the group qualifies, the
// sender is not the alert recipient, a keyword occurs (without regard to letter
// case, as Unicode's simple case folding has it) and the member's cooldown allows, the lead is
// recorded, logged and alerted. The group-name lookup, the file write and the alert run on the
// account's effects executor.
void checkLead(AutoAccount& automated, LeadStores& stores, const Frame& frame,
               const Settings& settings, std::string_view text);

// The group's name ("get_group_info", 10 s), cached in the account's lead
// store; empty when the lookup failed. Waits for WhatsApp on a miss.
std::string groupName(Account& account, LeadStore& store, std::int64_t group);

}  // namespace bw
