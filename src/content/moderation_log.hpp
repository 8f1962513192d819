// The moderation log of one account: every automatic action on record, in the
// SQLite database "moderation-<account id>.db" in the data folder (write-ahead
// journal, private to the user), opened on first use.
//
// Recording never touches the database: add() queues the record in memory and
// a write on the log's writer executor puts everything queued into the file in
// one transaction, within kModerationWriteDelay and at most once per that
// delay; `written` is told how many records each write brought. A crash loses
// at most what was queued. At most kModerationPendingMax records wait; beyond
// them new ones are dropped (counted, logged once a minute). prune() keeps the
// last kModerationKeptDays days and the newest kModerationKeptRows records; a
// timer of the program calls it.
//
// A database that SQLite finds damaged when it is opened is moved aside
// (keepDamagedFile) with one log line, and a new one is started.
//
// Thread safety: every member may be called from any thread. Writes (the
// queued records, pruning) run one at a time on their own connection; queries
// run one at a time on another, so a long export never holds a write up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/moderation_record.hpp"
#include "core/clock.hpp"
#include "core/drop_tally.hpp"
#include "core/error.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/runtime.hpp"
#include "core/serial_executor.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

inline constexpr Duration kModerationWriteDelay = std::chrono::seconds(1);
inline constexpr std::size_t kModerationPendingMax = 20000;
inline constexpr std::int64_t kModerationKeptDays = 90;
inline constexpr std::int64_t kModerationKeptRows = 200000;
inline constexpr std::size_t kModerationPageMax = 500;
// When the program's timer first prunes the logs, and how often after.
inline constexpr Duration kModerationPruneFirst = std::chrono::minutes(1);
inline constexpr Duration kModerationPruneEvery = std::chrono::hours(1);

// <dataDir>/moderation-<accountId>.db
std::filesystem::path moderationLogPath(const std::filesystem::path& dataDir,
                                        std::string_view accountId);

class ModerationLog {
 public:
  using Written = std::function<void(std::size_t records)>;
  // The name of a group (by its number in decimal), for records that come
  // without one; empty when unknown.
  using GroupNames = std::function<std::string(std::string_view gid)>;

  // `tag` names the account in log lines; writes run on `writer`, and name
  // the groups of a batch from `groupNames` (once per group and batch).
  // REQUIRES: `log`, `runtime` and `writer` outlive the store, and the runtime
  // has stopped before it is destroyed.
  ModerationLog(std::filesystem::path path, std::string tag, Log& log, Runtime& runtime,
                Executor& writer, Written written = {}, GroupNames groupNames = {});
  ~ModerationLog();
  ModerationLog(const ModerationLog&) = delete;
  ModerationLog& operator=(const ModerationLog&) = delete;

  const std::filesystem::path path;

  // Queues a record (its id is given when it is written; its text is cut to
  // kModerationTextMax characters).
  void add(ModerationRecord record);
  // Writes what is queued now (at a clean stop, and for tests); the error.
  [[nodiscard]] Result<void> flush();
  // Drops records older than kModerationKeptDays days before `now` and all but
  // the newest kModerationKeptRows.
  [[nodiscard]] Result<void> prune(SysTime now);

  // The records that pass `filter`, newest first, at most filter.limit (1 to
  // kModerationPageMax).
  [[nodiscard]] Result<ModerationPage> query(const ModerationFilter& filter);
  // Hits of each rule that has any: since `midnight`, since 7 and 30 days
  // before `now`, and the latest.
  [[nodiscard]] Result<std::vector<RuleHits>> ruleHits(SysTime now, SysTime midnight);
  // Actions done since `since`.
  [[nodiscard]] Result<ActionCounts> doneSince(SysTime since);

  // Records refused because too many waited.
  std::uint64_t dropped() const { return drops_.total(); }

  // One connection to the file (the .cpp's own).
  struct Db;

 private:
  void writeQueued();
  // The write connection, opened (and a damaged file replaced) on first use.
  Result<Db*> writerHeld() BW_REQUIRES(writeMu_);
  // The read connection, opened once the write connection has made the file.
  Result<Db*> readerHeld() BW_REQUIRES(readMu_);
  Result<void> ensureFile();

  const std::string tag_;
  Log& log_;
  Runtime& runtime_;
  Executor& writer_;
  const Written written_;
  const GroupNames groupNames_;
  DropTally drops_;

  Mutex writeMu_;  // one write at a time
  std::unique_ptr<Db> writeDb_ BW_GUARDED_BY(writeMu_);
  bool writeFailed_ BW_GUARDED_BY(writeMu_) = false;  // the last write failed (logged once)

  Mutex readMu_ BW_ACQUIRED_AFTER(writeMu_);
  std::unique_ptr<Db> readDb_ BW_GUARDED_BY(readMu_);

  Mutex mu_ BW_ACQUIRED_AFTER(writeMu_);
  std::vector<ModerationRecord> pending_ BW_GUARDED_BY(mu_);
  bool armed_ BW_GUARDED_BY(mu_) = false;  // a write is due
  SteadyTime lastWrite_ BW_GUARDED_BY(mu_){};
};

// The moderation logs of the program's accounts, one per account id, made
// before any frame comes and kept for the life of the program. Their writes
// run one at a time, whichever account they are for: SQLite's allocator takes
// a lock of its own for every allocation, which ten writers at once would
// fight over.
//
// Thread safety: make() only before the logs are used from other threads;
// everything else from any thread.
class ModerationLogs {
 public:
  using Written = std::function<void(std::string_view accountId, std::size_t records)>;

  // REQUIRES: as for each log (ModerationLog).
  ModerationLogs(std::filesystem::path dataDir, Log& log, Runtime& runtime, Written written = {});

  // Makes the log of an account ("moderation-<id>.db"), its lines tagged `tag`.
  void make(const std::string& accountId, std::string tag,
            ModerationLog::GroupNames groupNames = {});
  // The log of an account, or null.
  ModerationLog* find(std::string_view accountId) const;
  // Writes what every log has queued; failures are logged.
  void flush();
  // Prunes every log (ModerationLog::prune); failures are logged.
  void prune(SysTime now);

 private:
  const std::filesystem::path dataDir_;
  Log& log_;
  Runtime& runtime_;
  const Written written_;
  SerialExecutor writes_;
  std::map<std::string, std::unique_ptr<ModerationLog>, std::less<>> logs_;  // filled by make()
};

}  // namespace bw
