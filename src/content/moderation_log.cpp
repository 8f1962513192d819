/*
 * Collects moderation records in memory, writes them to an SQLite file in batches, and answers
 * pages, hits per rule and counts per action from that file. A record goes from add() into the
 * queue, and a timer has writeQueued() swap the queue out and insert it in one transaction.
 * Queries first make sure through the write connection that the file exists, then read on a second
 * connection with its own mutex. The write mutex is taken before the queue mutex, and the
 * connections open lazily. ModerationLogs holds one log per account and gives them all the same
 * serial executor.
 */
#include "content/moderation_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

// Every statement says IF NOT EXISTS because the schema is run at each opening of the write
// connection. The second index is partial; ruleHits() repeats its condition word for word so that
// SQLite can use it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS moderation (
  -- Grows with every record while the newest stays (pruning takes the oldest).
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  gid TEXT NOT NULL,
  group_name TEXT NOT NULL,
  member TEXT NOT NULL,
  member_name TEXT NOT NULL,
  lid TEXT NOT NULL,
  kind TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  detail TEXT NOT NULL,
  action TEXT NOT NULL,
  outcome TEXT NOT NULL,
  error TEXT NOT NULL,
  text TEXT NOT NULL,
  hit INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS moderation_at ON moderation(at);
CREATE INDEX IF NOT EXISTS moderation_rule ON moderation(rule_id, at) WHERE rule_id <> '' AND hit = 1;
)sql";

// Each log has at most one write waiting.
constexpr std::size_t kWritesWaiting = 64;

// readRecord() reads these by position, id as 0 up to text as 13, so a change of order here must
// be made there too.
constexpr std::string_view kColumns =
    "id, at, gid, group_name, member, member_name, lid, kind, rule_id, detail, action, outcome, "
    "error, text";

// A prepared statement; parameters are bound from 1 on.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, so callers test prepared() before they bind or step.
  // Finalizing a null statement does nothing.
  Statement(sqlite3* db, std::string_view sql) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not live until
    // the step.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // sqlite3_reset alone keeps the old parameter values; clearing them stops one row's values from
  // reaching the next.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    // The text is fetched before its length, because sqlite3_column_bytes counts the form that the
    // last conversion produced. NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p == nullptr
               ? std::string()
               : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

bool isDamage(int rc) {
  // Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// The positions follow the column list of the INSERT in writeQueued(). The id is not bound, so
// SQLite assigns it.
void bindRecord(Statement& insert, const ModerationRecord& r) {
  insert.bind(1, r.at);
  insert.bind(2, r.gid);
  insert.bind(3, r.group);
  insert.bind(4, r.member);
  insert.bind(5, r.memberName);
  insert.bind(6, r.lid);
  insert.bind(7, r.kind);
  insert.bind(8, r.ruleId);
  insert.bind(9, r.detail);
  insert.bind(10, r.action);
  insert.bind(11, r.outcome);
  insert.bind(12, r.error);
  insert.bind(13, r.text);
  insert.bind(14, std::int64_t{r.hit ? 1 : 0});
}

// Columns count from 0 in the order of kColumns. `hit` is not among them, so it keeps its default
// in records that were read back.
ModerationRecord readRecord(const Statement& row) {
  ModerationRecord r;
  r.id = row.integer(0);
  r.at = row.integer(1);
  r.gid = row.text(2);
  r.group = row.text(3);
  r.member = row.text(4);
  r.memberName = row.text(5);
  r.lid = row.text(6);
  r.kind = row.text(7);
  r.ruleId = row.text(8);
  r.detail = row.text(9);
  r.action = row.text(10);
  r.outcome = row.text(11);
  r.error = row.text(12);
  r.text = row.text(13);
  return r;
}

// A LIKE pattern that finds `text` anywhere, with its own wildcards escaped.
std::string containsPattern(std::string_view text) {
  // "50%" becomes "%50\%%": the outer signs match anything, the inner one only itself. The
  // backslash works because query() names it in its ESCAPE clause.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

std::filesystem::path moderationLogPath(const std::filesystem::path& dataDir,
                                        std::string_view accountId) {
  return dataDir / fmt::format("moderation-{}.db", accountId);
}

// One connection to the file.
struct ModerationLog::Db {
  explicit Db(std::filesystem::path f) : file(std::move(f)) {}
  // A failed sqlite3_open_v2 usually still leaves a handle that must be closed, which this does
  // too; closing null does nothing.
  ~Db() { sqlite3_close_v2(db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The operator's text of the last failure, and whether it means damage.
  Error failure(std::string_view what) const {
    // sqlite3_errmsg describes the latest call on the connection, so this must run before any
    // further call on it.
    return Error{fmt::format("处理记录数据库 {} {}失败：{}", file.filename().string(), what,
                             db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
  }
  bool damaged() const { return db != nullptr && isDamage(sqlite3_extended_errcode(db)); }

  Result<void> exec(std::string_view sql, std::string_view what) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failure(what));
    }
    return {};
  }

  const std::filesystem::path file;
  sqlite3* db = nullptr;
};

namespace {

// A damaged database is a result here, not an error, so that writerHeld() can tell a file to
// replace from one that merely could not be opened. The connection stays in `db` either way.
struct Opened {
  std::unique_ptr<ModerationLog::Db> db;
  bool damaged = false;
};

// Opens the file and makes sure it is a sound database with the log's table.
Result<Opened> openFile(const std::filesystem::path& file) {
  Opened out{std::make_unique<ModerationLog::Db>(file)};
  auto& db = *out.db;
  // SQLite gives its journal files the database file's mode.
  if (auto made = createPrivateFile(file); !made) return std::unexpected(made.error());
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so the callers' mutexes are
  // what keep two threads from using it at once.
  if (sqlite3_open_v2(file.string().c_str(), &db.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return std::unexpected(db.failure("打开"));
  }
  // Waits up to 10 seconds for another connection's lock. It is set before the first statement, as
  // the change of journal mode may already need a lock.
  sqlite3_busy_timeout(db.db, 10000);
  // Sorts a step into three outcomes: true when it worked, false when the file is damaged, and an
  // error for anything else.
  auto check = [&](Result<void> step) -> Result<bool> {
    if (step) return true;
    if (db.damaged()) return false;
    return std::unexpected(step.error());
  };
  // SQLite opens lazily, so a file that is no database is usually noticed at this first real
  // access, not in sqlite3_open_v2.
  auto wal = check(db.exec("PRAGMA journal_mode = WAL;", "打开"));
  if (!wal) return std::unexpected(wal.error());
  if (!*wal) {
    out.damaged = true;
  } else if (Statement quick(db.db, "PRAGMA quick_check(1)"); !quick.prepared()) {
    if (!db.damaged()) return std::unexpected(db.failure("检查"));
    out.damaged = true;
  } else {
    // A sound database answers with the single row "ok"; the argument 1 stops the check at the
    // first problem found.
    out.damaged = !(quick.step() == SQLITE_ROW && quick.text(0) == "ok");
  }
  if (out.damaged) return out;
  auto made = check(db.exec(kSchema, "建表"));
  if (!made) return std::unexpected(made.error());
  if (!*made) {
    out.damaged = true;
    return out;
  }
  // A process that dies loses nothing committed, and the file stays whole;
  // only a power cut may take the last writes.
  if (auto r = db.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512; "
                       "PRAGMA journal_size_limit = 4194304;",
                       "打开");
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

// The drop report uses tag_ and log_, which are declared before drops_ and so are built earlier
// and destroyed later.
ModerationLog::ModerationLog(std::filesystem::path p, std::string tag, Log& log, Runtime& runtime,
                             Executor& writer, Written written, GroupNames groupNames)
    : path(std::move(p)),
      tag_(std::move(tag)),
      log_(log),
      runtime_(runtime),
      writer_(writer),
      written_(std::move(written)),
      groupNames_(std::move(groupNames)),
      drops_(runtime.timers, runtime.work, "moderation drop report", [this](std::uint64_t dropped) {
        log_.say(tag_, "处理记录排队已满，一分钟内丢弃了 {} 条", dropped);
      }) {}

// Defined here because destroying the unique_ptr members needs the complete type Db, which the
// header only declares.
ModerationLog::~ModerationLog() = default;

void ModerationLog::add(ModerationRecord record) {
  // size() counts bytes, and no text has more characters than bytes, so a text that passes this
  // test needs no cut. This is done before mu_ is taken, to keep the lock short.
  if (record.text.size() > kModerationTextMax) {
    record.text = std::string(cutRunes(record.text, kModerationTextMax));
  }
  const SteadyTime now = runtime_.clock.steadyNow();
  SteadyTime when{};
  {
    MutexLock g(mu_);
    if (pending_.size() >= kModerationPendingMax) {
      drops_.count();
      return;
    }
    pending_.push_back(std::move(record));
    // While a write is due, further records just join the queue; the first one after a write sets
    // the timer.
    if (armed_) return;
    armed_ = true;
    // With a delay of 1 s and the last write at 10.0 s, a record at 10.3 s is written at 11.0 s,
    // and one at 15.0 s is due at once.
    when = std::max(now, lastWrite_ + kModerationWriteDelay);
  }
  // The timer is set after mu_ is released. armed_ is already true, so an add() in between does
  // not set a second one.
  runtime_.timers.at(when, "moderation write", writer_, [this] { writeQueued(); });
}

void ModerationLog::writeQueued() {
  // Held from before the swap until the commit, so batches reach the file in the order they were
  // queued and ids grow in that order.
  MutexLock w(writeMu_);
  std::vector<ModerationRecord> batch;
  {
    // mu_ covers only the swap, so add() does not wait for the database.
    MutexLock g(mu_);
    batch.swap(pending_);
    // The next batch is likely as large: room for it now spares the regrowth
    // while records come.
    pending_.reserve(std::min(batch.size(), kModerationPendingMax));
    armed_ = false;
    lastWrite_ = runtime_.clock.steadyNow();
  }
  // Happens when flush() took the records before the timer fired. writeFailed_ is left as the last
  // real write set it.
  if (batch.empty()) return;
  if (groupNames_) {
    // Names already asked for in this batch. An unknown group's empty name is remembered as well,
    // so ten records of one group cost one call.
    std::map<std::string, std::string, std::less<>> names;
    for (auto& r : batch) {
      if (!r.group.empty()) continue;
      auto [it, fresh] = names.try_emplace(r.gid);
      if (fresh) it->second = groupNames_(r.gid);
      r.group = it->second;
    }
  }
  auto wrote = [&]() BW_REQUIRES(writeMu_) -> Result<void> {
    auto db = writerHeld();
    if (!db) return std::unexpected(db.error());
    Db& d = **db;
    // IMMEDIATE takes the write lock here, so any wait for it comes before the first insert. If
    // this fails there is no transaction to roll back.
    if (auto r = d.exec("BEGIN IMMEDIATE;", "写入"); !r) return r;
    Statement insert(d.db,
                     "INSERT INTO moderation (at, gid, group_name, member, member_name, lid, kind, "
                     "rule_id, detail, action, outcome, error, text, hit) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bool ok = insert.prepared();
    // The first row that fails ends the loop, and the rollback below then undoes the rows before
    // it: a batch is stored whole or not at all.
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
      bindRecord(insert, batch[i]);
      ok = insert.step() == SQLITE_DONE;
      // A statement must be reset before it accepts new bindings.
      insert.reset();
    }
    if (ok && d.exec("COMMIT;", "写入")) return {};
    // Taken before the ROLLBACK, which would replace the connection's error message.
    Error error = d.failure("写入");
    (void)d.exec("ROLLBACK;", "写入");
    return std::unexpected(std::move(error));
  }();
  if (!wrote) {
    // The batch has left the queue and is not put back, so the line says how many records were
    // given up. Later failures stay silent until a write succeeds.
    if (!writeFailed_) log_.say(tag_, "{}，{} 条处理记录未保存", wrote.error(), batch.size());
    writeFailed_ = true;
    return;
  }
  writeFailed_ = false;
  // Runs with writeMu_ held, as groupNames_ does above. Neither callback may call flush(), prune()
  // or a query of this log, since they all take that mutex.
  if (written_) written_(batch.size());
}

Result<void> ModerationLog::flush() {
  writeQueued();
  MutexLock w(writeMu_);
  // Tells how the last write that had records went, so a flush of an empty queue still reports an
  // earlier failure.
  if (writeFailed_) return std::unexpected(Error{"处理记录未能保存"});
  return {};
}

// A failed opening leaves writeDb_ null, so the next call tries again. The pointer returned
// belongs to writeDb_ and is for use under writeMu_.
Result<ModerationLog::Db*> ModerationLog::writerHeld() {
  if (writeDb_) return writeDb_.get();
  auto opened = openFile(path);
  if (!opened) return std::unexpected(opened.error());
  if (opened->damaged) {
    // The connection is closed before the file is moved aside, so that SQLite no longer has it
    // open.
    opened->db.reset();
    log_.say(tag_, "处理记录数据库损坏，已重新开始：{}；{}", path.filename().string(),
             keepDamagedFileNote(path, runtime_.clock.now()));
    std::error_code ec;
    // These belong to the old database; left in place, SQLite could take them for the new file's
    // journal. Often they do not exist, so `ec` is ignored.
    for (std::string_view suffix : {"-wal", "-shm"}) {
      std::filesystem::path extra = path;
      extra += suffix;
      std::filesystem::remove(extra, ec);
    }
    opened = openFile(path);
    if (!opened) return std::unexpected(opened.error());
    // Replacement is tried once. If the new file is found damaged too, the caller gets the error
    // and not another round.
    if (opened->damaged) return std::unexpected(opened->db->failure("打开"));
  }
  writeDb_ = std::move(opened->db);
  return writeDb_.get();
}

// Releases writeMu_ before returning, so a query does not hold it while reading. The write-ahead
// journal then lets the read and a write go on side by side.
Result<void> ModerationLog::ensureFile() {
  MutexLock w(writeMu_);
  auto db = writerHeld();
  if (!db) return std::unexpected(db.error());
  return {};
}

Result<ModerationLog::Db*> ModerationLog::readerHeld() {
  if (readDb_) return readDb_.get();
  auto db = std::make_unique<Db>(path);
  // Without SQLITE_OPEN_CREATE a missing file is an error and not a new database without the
  // table. It opens for writing because a reader of a write-ahead journal may need to change the
  // shared-memory file; query_only then bars changes to the data.
  if (sqlite3_open_v2(path.string().c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return std::unexpected(db->failure("打开"));
  }
  sqlite3_busy_timeout(db->db, 10000);
  if (auto r = db->exec("PRAGMA query_only = 1; PRAGMA cache_size = -1024;", "打开"); !r) {
    return std::unexpected(r.error());
  }
  readDb_ = std::move(db);
  return readDb_.get();
}

// Each DELETE commits on its own, so if the second fails the first still stands.
Result<void> ModerationLog::prune(SysTime now) {
  MutexLock w(writeMu_);
  auto db = writerHeld();
  if (!db) return std::unexpected(db.error());
  Db& d = **db;
  Statement old(d.db, "DELETE FROM moderation WHERE at < ?");
  if (!old.prepared()) return std::unexpected(d.failure("清理"));
  // Times are in Unix milliseconds. The comparison is strict, so a record exactly
  // kModerationKeptDays old stays.
  old.bind(1, unixMs(now - std::chrono::days(kModerationKeptDays)));
  if (old.step() != SQLITE_DONE) return std::unexpected(d.failure("清理"));
  // The subquery skips the newest kModerationKeptRows rows and yields the next id. With ids 1 to
  // 200003 and 200000 kept, that is 3, so 1 to 3 go. With fewer rows it yields NULL, and nothing
  // is deleted.
  Statement cut(d.db,
                "DELETE FROM moderation WHERE id <= "
                "(SELECT id FROM moderation ORDER BY id DESC LIMIT 1 OFFSET ?)");
  if (!cut.prepared()) return std::unexpected(d.failure("清理"));
  cut.bind(1, kModerationKeptRows);
  if (cut.step() != SQLITE_DONE) return std::unexpected(d.failure("清理"));
  return {};
}

Result<ModerationPage> ModerationLog::query(const ModerationFilter& filter) {
  if (auto made = ensureFile(); !made) return std::unexpected(made.error());
  // "WHERE 1" is true for every row, so each filter can be added with AND whether or not another
  // came before.
  std::string sql = fmt::format("SELECT {} FROM moderation WHERE 1", kColumns);
  std::vector<std::variant<std::int64_t, std::string>> params;
  // Clause and value are added together, which keeps params in the order of the question marks.
  // Values are bound and do not become part of the SQL text.
  auto where = [&](std::string_view clause, auto value) {
    sql += clause;
    params.emplace_back(std::move(value));
  };
  if (!filter.gid.empty()) where(" AND gid = ?", filter.gid);
  if (!filter.member.empty()) where(" AND member = ?", filter.member);
  if (!filter.kind.empty()) where(" AND kind = ?", filter.kind);
  if (!filter.action.empty()) where(" AND action = ?", filter.action);
  if (!filter.outcome.empty()) where(" AND outcome = ?", filter.outcome);
  // `since` is included and `until` is not, so two ranges that meet at one moment do not both
  // return the same record.
  if (filter.since) where(" AND at >= ?", *filter.since);
  if (filter.until) where(" AND at < ?", *filter.until);
  if (!filter.text.empty()) where(" AND text LIKE ? ESCAPE '\\'", containsPattern(filter.text));
  if (filter.before) where(" AND id < ?", *filter.before);
  // A limit of 0 becomes 1. One row more than the limit is then asked for, just to learn whether
  // another page follows.
  const std::size_t limit = std::clamp<std::size_t>(filter.limit, 1, kModerationPageMax);
  where(" ORDER BY id DESC LIMIT ?", static_cast<std::int64_t>(limit + 1));

  MutexLock r(readMu_);
  auto db = readerHeld();
  if (!db) return std::unexpected(db.error());
  Statement select((*db)->db, sql);
  if (!select.prepared()) return std::unexpected((*db)->failure("查询"));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // params counts from 0 and SQLite's parameters from 1. The visit picks the integer or the text
    // overload of bind().
    std::visit([&](const auto& value) { select.bind(static_cast<int>(i + 1), value); }, params[i]);
  }
  ModerationPage page;
  int rc = SQLITE_ROW;
  while ((rc = select.step()) == SQLITE_ROW) page.records.push_back(readRecord(select));
  if (rc != SQLITE_DONE) return std::unexpected((*db)->failure("查询"));
  // With a limit of 50 and 51 rows, the last is dropped and `next` is the id of the 50th. Passed
  // back as `before`, it makes the next page begin with the dropped row. Otherwise `next` keeps
  // its default.
  if (page.records.size() > limit) {
    page.records.pop_back();
    page.next = page.records.back().id;
  }
  return page;
}

Result<std::vector<RuleHits>> ModerationLog::ruleHits(SysTime now, SysTime midnight) {
  if (auto made = ensureFile(); !made) return std::unexpected(made.error());
  MutexLock r(readMu_);
  auto db = readerHeld();
  if (!db) return std::unexpected(db.error());
  // A comparison is 1 or 0 in SQLite, so each SUM counts the hits in its window. The windows
  // overlap: a hit from 3 days ago adds to week and month but not to today, while one from 40 days
  // ago shows only in MAX(at).
  Statement select((*db)->db,
                   "SELECT rule_id, SUM(at >= ?), SUM(at >= ?), SUM(at >= ?), MAX(at) "
                   "FROM moderation WHERE rule_id <> '' AND hit = 1 GROUP BY rule_id");
  if (!select.prepared()) return std::unexpected((*db)->failure("查询"));
  select.bind(1, unixMs(midnight));
  select.bind(2, unixMs(now - std::chrono::days(7)));
  select.bind(3, unixMs(now - std::chrono::days(30)));
  std::vector<RuleHits> out;
  int rc = SQLITE_ROW;
  while ((rc = select.step()) == SQLITE_ROW) {
    out.push_back(RuleHits{.ruleId = select.text(0),
                           .today = select.integer(1),
                           .week = select.integer(2),
                           .month = select.integer(3),
                           .last = select.integer(4)});
  }
  // An error part way discards the rows already read, so the caller does not get partial counts.
  if (rc != SQLITE_DONE) return std::unexpected((*db)->failure("查询"));
  return out;
}

Result<ActionCounts> ModerationLog::doneSince(SysTime since) {
  if (auto made = ensureFile(); !made) return std::unexpected(made.error());
  MutexLock r(readMu_);
  auto db = readerHeld();
  if (!db) return std::unexpected(db.error());
  Statement select((*db)->db,
                   "SELECT action, COUNT(*) FROM moderation WHERE at >= ? AND outcome = 'done' "
                   "GROUP BY action");
  if (!select.prepared()) return std::unexpected((*db)->failure("查询"));
  select.bind(1, unixMs(since));
  ActionCounts counts;
  int rc = SQLITE_ROW;
  while ((rc = select.step()) == SQLITE_ROW) {
    const std::string action = select.text(0);
    // Actions without a row keep the default of `counts`, and a name not listed here gives null
    // and is passed over.
    std::int64_t* slot = action == "reply"     ? &counts.reply
                         : action == "delete"  ? &counts.del
                         : action == "warn"    ? &counts.warn
                         : action == "remove"  ? &counts.remove
                         : action == "refuse"  ? &counts.refuse
                         : action == "approve" ? &counts.approve
                                               : nullptr;
    if (slot != nullptr) *slot = select.integer(1);
  }
  if (rc != SQLITE_DONE) return std::unexpected((*db)->failure("查询"));
  return counts;
}

ModerationLogs::ModerationLogs(std::filesystem::path dataDir, Log& log, Runtime& runtime,
                               Written written)
    : dataDir_(std::move(dataDir)),
      log_(log),
      runtime_(runtime),
      written_(std::move(written)),
      writes_(runtime.work, kWritesWaiting) {}

// The callback captures `this` and its own copy of the id, so this object must outlive the logs'
// writes. With no written_ the log gets an empty function, which writeQueued() tests for.
void ModerationLogs::make(const std::string& accountId, std::string tag,
                          ModerationLog::GroupNames groupNames) {
  ModerationLog::Written written;
  if (written_) {
    written = [this, accountId](std::size_t records) { written_(accountId, records); };
  }
  // try_emplace keeps the first log if an id comes twice, so pointers handed out by find() stay
  // valid.
  logs_.try_emplace(accountId, std::make_unique<ModerationLog>(
                                   moderationLogPath(dataDir_, accountId), std::move(tag), log_,
                                   runtime_, writes_, std::move(written), std::move(groupNames)));
}

ModerationLog* ModerationLogs::find(std::string_view accountId) const {
  // The map's std::less<> allows the lookup by string_view without building a string.
  auto it = logs_.find(accountId);
  return it == logs_.end() ? nullptr : it->second.get();
}

// Writes on the calling thread, one log after another, and not through writes_.
void ModerationLogs::flush() {
  for (const auto& [id, log] : logs_) {
    // A failed write has said so in its own line.
    (void)log->flush();
  }
}

void ModerationLogs::prune(SysTime now) {
  for (const auto& [id, log] : logs_) {
    // A log that fails gets its line, and the remaining ones are still pruned.
    if (auto pruned = log->prune(now); !pruned) {
      log_.say({}, "清理处理记录失败：{}", pruned.error());
    }
  }
}

}  // namespace bw
