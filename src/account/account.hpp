// One configured WhatsApp account, alive for the whole process: identity, the
// settings snapshot, daily counters, connection state, activity statistics and
// the short-lived tables of the automation. It holds state; behaviour lives in
// the modules that take an Account by reference (connection, actions, automation,
// outreach, panel routes).
//
// Thread safety and lock order:
//   - `mu` (the account lock) guards every field marked BW_GUARDED_BY(mu); it
//     is held only for short reads and writes, never across a network call, a
//     wait or a file write other than the stats file.
//   - `saveMu` makes settings changes run one at a time; taken before `mu`.
//   - `dmMu` before `mu`; neither is held while waiting or sending (sends wait
//     their turn in `sendGate`, which holds no thread).
//   - `act` has its own lock.
//   - emitStatus() holds a publication lock of its own, taken before `mu`.
// Settings snapshots are replaced whole and never modified, so a fetched snapshot
// may be read without any lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/group_cache.hpp"
#include "account/send_governor.hpp"
#include "account/stats.hpp"
#include "account/status.hpp"
#include "account/task.hpp"
#include "content/activity.hpp"
#include "core/clock.hpp"
#include "core/completion.hpp"
#include "core/drop_tally.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/paced_queue.hpp"
#include "core/runtime.hpp"
#include "core/serial_executor.hpp"
#include "core/thread_annotations.hpp"
#include "core/versioned_mutex.hpp"
#include "settings/settings.hpp"
#include "wa/client.hpp"
#include "wa/group.hpp"
#include "wa/jid.hpp"
#include "wa/qr_channel.hpp"

namespace bw {

// What an account needs from the program.
struct AccountEnv {
  Clock& clock;
  Log& log;
  Runtime& runtime;
  std::filesystem::path dataDir;
  // Receives every published status (the panel's status stream); may be empty.
  std::function<void(const AccountStatus&)> publishStatus;
  // The member tables the program's accounts share; null: the account keeps its own.
  MemberTables* memberTables = nullptr;
};

// Connection states.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateQR = "qr";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateBanned = "banned";
inline constexpr std::string_view kStateLoggedOut = "loggedout";

// Connection state and caches of the WhatsApp link; guarded by the account's mu.
struct WaConn {
  std::shared_ptr<wa::Client> cli;         // the client of the current connection attempt
  std::string state;                       // one of the states above; "" before the first attempt
  std::string qr;                          // the QR code waiting to be scanned, else empty
  std::string pairCode;                    // the current phone pairing code, else empty
  std::string note;                        // operator-readable explanation of the state
  std::map<std::int64_t, wa::Jid> groups;  // group number -> identity; never emptied
  // A group identity's user part -> its number, for the identities in `groups`
  // that messages came from (saves a digest per message); never emptied.
  std::unordered_map<std::string, std::int64_t> groupNumbers;
  std::map<std::int64_t, CachedGroup> ginfo;  // group number -> fetched information
  // The joined groups in WhatsApp's order as the group list last gave them, and
  // when (none: not loaded, or a group outside it has been remembered since).
  std::vector<std::int64_t> groupList;
  std::optional<SteadyTime> groupListAt;
  // The open connection attempt's number, 0 when none is open. Whoever ends the
  // attempt takes it out (sets it to 0), so only one does.
  std::uint64_t attempt = 0;
  std::uint64_t attempts = 0;  // attempts begun so far
};

// The open connection attempt as its steps see it. Touched only by jobs of the
// account's `events` executor, so it needs no lock.
struct ConnAttempt {
  std::uint64_t number = 0;  // 0: none open
  std::shared_ptr<wa::Store> store;
  std::shared_ptr<wa::QrChannel> qr;  // the QR channel being read, while pairing
  bool linked = false;                // the device was linked when the attempt began
  bool paired = false;                // the phone confirmed a QR code or pairing code
  std::uint64_t startLimit = 0;       // timer: the attempt must leave "starting"
  std::uint64_t qrPause = 0;          // timer: the next QR channel
};

// A private message waiting for its turn (actions/private.hpp).
struct PendingDM {
  wa::Jid chat;
  std::string text;
  bool toSelf = false;
  SendPriority priority = SendPriority::Outreach;
  SteadyTime until{};  // a governor's wait that ends later fails it
  Promise<Result<void>> done;
};

// Every send of an account passes its send gate at least this long after the
// one before it.
inline constexpr Duration kSendGap = std::chrono::milliseconds(1500);
// Sends that may wait at the gate, and incoming events that may wait for the
// account's executor (at most so many, holding about so many bytes); beyond
// them new ones are refused.
inline constexpr std::size_t kSendQueueCapacity = 1000;
inline constexpr std::size_t kEventQueueCapacity = 20000;
inline constexpr std::size_t kEventQueueBytes = std::size_t{8} << 20;

class Account {
 public:
  using SettingsChange = std::function<Result<Settings>(const Settings&)>;

  // Builds the account: loads its settings (defaults when missing or corrupt),
  // its daily counters and its activity statistics. Writes nothing.
  // `name` empty: the id is shown instead.
  Account(AccountEnv env, std::string id, std::string name);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string id;
  const std::string name;  // display name, also the tag of the account's log lines
  const std::filesystem::path settingsPath;
  const std::filesystem::path statsPath;
  const std::filesystem::path linkPath;  // "linked-<id>.json": when the device was linked
  std::atomic<bool> started{false};      // the account's tasks were started

  Clock& clock() const { return env_.clock; }
  Log& log() const { return env_.log; }
  Runtime& runtime() const { return env_.runtime; }
  MemberTables& memberTables() const { return *memberTables_; }
  // A time limit for a request of this account, ended early when the program stops.
  Deadline deadline(Duration limit) const { return Deadline(clock(), limit, runtime().token()); }
  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) const {
    env_.log.say(name, format, std::forward<Args>(args)...);
  }

  // The current settings snapshot.
  std::shared_ptr<const Settings> getSettings() const;
  // Runs `change` on the current snapshot and saves and publishes its result, one
  // change at a time. An error of the change or of the write is returned and the
  // snapshot stays as it was.
  [[nodiscard]] Result<std::shared_ptr<const Settings>> updateSettings(
      const SettingsChange& change);
  // Writes `settings` to the settings file, then makes it the snapshot and
  // publishes the status. A write error is returned and changes nothing.
  [[nodiscard]] Result<void> setSettings(Settings settings);

  // A consistent snapshot of what the panel shows.
  AccountStatus status() const;
  // status() as JSON text, kept by a caller that writes it often (one for each
  // account and thread) and written again from there until the account lock is
  // next taken to change something, or the day ends a broadcast count.
  struct StatusJson {
    const Account* account = nullptr;
    std::uint64_t version = 0;  // of `mu` when the text was made
    bool escapesHtml = false;
    std::string countDay;  // the day of a broadcast count above 0, else empty
    std::string text;
  };
  // Writes status() into `out`, from `kept` while it is current, else making it again.
  void writeStatus(JsonWriter& out, StatusJson& kept) const;
  // Publishes status() as the "status" event.
  void emitStatus() const;
  // Sets the connection state and its note together, then publishes.
  void setState(std::string_view state, std::string note);
  // Notified after every status publication (so after every state change); wait
  // on it holding `mu`.
  mutable std::condition_variable_any statusChanged;

  // The daily counters as of today (zero when they belong to another day).
  Stats stats() const;
  // Counts one more of `counter` today (rolling over first) and rewrites the
  // stats file; returns the new count. A write error is not reported.
  std::int64_t count(std::int64_t Stats::*counter);

  // The device was linked now: the date is kept in the link file (a write
  // error is logged) and starts the governor's warm-up.
  void noteLinked();

  // Budgets, warm-up and back-off of the account's sends (thread-safe itself).
  SendGovernor governor;
  // The budgets in force under the current settings.
  SendBudget sendBudget() const { return budgetOf(getSettings()->sendBudget); }

  // The account's activity statistics (messages, joins and leaves per group and
  // member); thread-safe itself.
  Activity act;

  // Runs the account's incoming events, frames and connection steps one at a
  // time, in order, on the runtime's work pool.
  SerialExecutor events;
  // Events that `events` refused; logged once a minute with their number.
  DropTally eventDrops;
  ConnAttempt conn;  // only on `events`
  // Sends pass here one after the other, kSendGap apart (actions/pacing.hpp);
  // one whose deadline passes while it waits leaves without a turn, and each
  // burst of those is logged once with its count.
  PacedQueue sendGate;

  mutable Mutex saveMu;
  // The account lock. Its count starts anywhere, so that text kept for another
  // account that lived at the same address never passes for this one's.
  mutable VersionedMutex mu BW_ACQUIRED_AFTER(saveMu, dmMu, publishMu_){
      (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()};
  // Private messages go out one at a time, in order (actions/private.hpp).
  Mutex dmMu;
  std::deque<PendingDM> dmQueue BW_GUARDED_BY(dmMu);
  bool dmBusy BW_GUARDED_BY(dmMu) = false;  // one is on its way
  SteadyTime lastDM BW_GUARDED_BY(dmMu){};  // when the last one went out

  bool connected BW_GUARDED_BY(mu) = false;
  std::int64_t selfID BW_GUARDED_BY(mu) = 0;  // own phone number once connected
  std::string nickname BW_GUARDED_BY(mu);
  WaConn wa BW_GUARDED_BY(mu);
  SteadyTime downSince BW_GUARDED_BY(mu);  // when the connection was last lost
  bool alerted BW_GUARDED_BY(mu) = false;  // an outage alert went out
  // The current or last broadcast; what it points to is guarded by `mu` too.
  std::shared_ptr<Task> task BW_GUARDED_BY(mu);
  // Draws the short random pauses before group messages and removals.
  std::minstd_rand pauseDice BW_GUARDED_BY(mu){std::random_device{}()};

 private:
  std::string todayText() const { return today(env_.clock); }
  AccountStatus statusHeld() const BW_REQUIRES_SHARED(mu);

  const AccountEnv env_;
  const std::unique_ptr<MemberTables> ownTables_;  // when the program gave none
  MemberTables* const memberTables_;
  mutable Mutex publishMu_;  // orders status publications; taken before mu
  std::shared_ptr<const Settings> settings_ BW_GUARDED_BY(mu);
  Stats stats_ BW_GUARDED_BY(mu);
};

}  // namespace bw
