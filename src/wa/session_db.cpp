/*
 * Keeps one SQLite connection per object and sends parameterised statements from exec() and
 * query() through run(), which binds, steps and copies the rows out. open() sets the connection up
 * in a fixed order and compares the journal's size on disk with what SQLite accepted from it.
 * Statements share the recursive mutex mu_, which lets transaction() hold it while its body runs
 * more statements on the same thread. SQLite failures come back as ErrorCode::Storage, while
 * journal trouble only reaches the warn callback.
 */
#include "wa/session_db.hpp"

#include "core/files.hpp"
#include "wa/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace bw::wa {

std::filesystem::path sessionDbPath(const std::filesystem::path& dataDir,
                                    std::string_view accountId) {
  return dataDir / fmt::format("wa-{}.db", accountId);
}

// The allowed characters leave out '/', '\' and '.', so an accepted id stays a single name inside
// the data folder. sessionDbPath() does not check its argument, so callers test the id first:
// "acc_1" passes, while "a/b", an empty id and one of 65 characters fail.
bool isSessionId(std::string_view accountId) {
  if (accountId.empty() || accountId.size() > 64) return false;
  for (char c : accountId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The handle is null when SQLite had no memory to create one. Otherwise the text describes the
// connection's latest failed call, so it must be read before another call or a close replaces it.
std::string dbError(sqlite3* db, std::string_view what) {
  return fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Result<std::unique_ptr<SessionDb>> SessionDb::open(const std::filesystem::path& file, Warn warn) {
  // Measured before SQLite reads the journal and forgets what it could not use.
  std::error_code ec;
  std::filesystem::path journal = file;
  journal += "-wal";
  const std::uintmax_t journalBytes = std::filesystem::file_size(journal, ec);
  // SQLite would create the file readable by everyone and gives its journal
  // files the file's mode; the file holds the linked device's keys.
  if (auto made = createPrivateFile(file); !made) {
    return std::unexpected(seamError(ErrorCode::Storage, made.error().text));
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.string().c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = dbError(db, fmt::format("open {}", file.string()));
    // SQLite usually returns a handle even when opening fails, and it has to be closed too;
    // sqlite3_close accepts null.
    sqlite3_close(db);
    return std::unexpected(seamError(ErrorCode::Storage, std::move(text)));
  }
  // From here on the object owns the connection, so every early return below closes it through the
  // destructor.
  std::unique_ptr<SessionDb> session(new SessionDb(db, file, std::move(warn)));
  sqlite3_busy_timeout(db, 10000);
  // Stores answer lookups from copies of their own, so the page cache only
  // spares re-reading pages within a write; SQLite's default (2 MB for each
  // database) would let ten accounts' caches hold megabytes for nothing.
  if (auto r = session->execScript("PRAGMA foreign_keys = ON; PRAGMA cache_size = -128;"); !r) {
    return std::unexpected(r.error());
  }
  auto mode = session->query("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (mode->empty() || sqlText(mode->front().front()) != "wal") {
    return std::unexpected(
        seamError(ErrorCode::Storage,
                  fmt::format("open {}: write-ahead journal not available", file.string())));
  }
  if (auto r = session->query("PRAGMA journal_size_limit = 0"); !r)
    return std::unexpected(r.error());
  // Without a journal file file_size() sets ec and returns the largest possible number, so ec is
  // tested before the size is used.
  if (!ec && journalBytes > 0) session->checkJournal(journalBytes);
  return session;
}

void SessionDb::checkJournal(std::uintmax_t journalBytes) {
  constexpr std::uintmax_t kHeader = 32;
  constexpr std::uintmax_t kFrameHeader = 24;
  auto pageSize = query("PRAGMA page_size");
  if (!pageSize || pageSize->empty()) return;
  const auto page = static_cast<std::uintmax_t>(sqlInt(pageSize->front().front()));
  // A write-ahead journal is a 32-byte header followed by frames of 24 bytes plus one page. With
  // 4096-byte pages, 8272 bytes give (8272 - 32) / 4120 = 2 frames; the division drops a frame cut
  // short at the end. The checkpoint below reports in `usable` how many frames SQLite accepted,
  // and fewer than `written` means the rest was lost.
  const std::uintmax_t written =
      journalBytes < kHeader ? 0 : (journalBytes - kHeader) / (page + kFrameHeader);
  int usable = 0;
  int folded = 0;
  MutexLock g(mu_);
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &usable, &folded);
  if (rc != SQLITE_OK) {
    warn(dbError(db_, fmt::format("会话数据库 {} 的预写日志无法合并", file_.filename().string())));
  } else if (usable < 0 || static_cast<std::uintmax_t>(usable) < written) {
    warn(
        fmt::format("会话数据库 {} 的预写日志不完整或已损坏：{} 页改动中只有 {} 页可用，其余已丢弃",
                    file_.filename().string(), written, std::max(usable, 0)));
  }
}

void SessionDb::warn(std::string text) const {
  if (warn_) warn_(text);
}

SessionDb::~SessionDb() {
  // Folds the journal into the file; SQLite would do it silently as the last
  // connection closes, and a failure here deserves a word.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    warn(dbError(db_,
                 fmt::format("会话数据库 {} 关闭时无法合并预写日志", file_.filename().string())));
  }
  sqlite3_close_v2(db_);
}

Result<void> SessionDb::exec(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = run(sql, params, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> SessionDb::execScript(std::string_view sql) {
  MutexLock g(mu_);
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return std::unexpected(
        seamError(ErrorCode::Storage, fmt::format("session database: {}", message)));
  }
  return {};
}

Result<std::vector<SqlRow>> SessionDb::query(std::string_view sql,
                                             const std::vector<SqlValue>& params) {
  return run(sql, params, true);
}

// Holds mu_ from BEGIN to COMMIT, so statements of other threads cannot slip into the transaction;
// those of the body lock the recursive mutex again. BEGIN IMMEDIATE takes the write lock at once,
// so a busy database shows up before the body has run. Transactions do not nest: SQLite refuses a
// BEGIN inside another.
Result<void> SessionDb::transaction(const std::function<Result<void>()>& body) {
  MutexLock g(mu_);
  if (auto r = execScript("BEGIN IMMEDIATE;"); !r) return r;
  auto result = body();
  if (!result) {
    (void)execScript("ROLLBACK;");
    return result;
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, hence the
  // rollback.
  if (auto r = execScript("COMMIT;"); !r) {
    (void)execScript("ROLLBACK;");
    return r;
  }
  return {};
}

Result<std::vector<SqlRow>> SessionDb::run(std::string_view sql,
                                           const std::vector<SqlValue>& params, bool keepRows) {
  MutexLock g(mu_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(seamError(ErrorCode::Storage, dbError(db_, "session database")));
  }
  // Finalizes the statement on every way out. It is declared after the lock, so it is destroyed
  // first, while mu_ is still held.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text. Parameters count from
            // 1, so params[0] fills the first `?`.
            return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (rc != SQLITE_OK)
      return std::unexpected(seamError(ErrorCode::Storage, dbError(db_, "session database")));
  }
  std::vector<SqlRow> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW)
      return std::unexpected(seamError(ErrorCode::Storage, dbError(db_, "session database")));
    // Stepping goes on even when rows are dropped, since the statement is complete only at
    // SQLITE_DONE.
    if (!keepRows) continue;
    SqlRow row;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        default: {
          // Text and blobs both land here. SQLite returns a null pointer for an empty blob, which
          // becomes an empty string.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
          int len = sqlite3_column_bytes(stmt, c);
          row.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(len)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string sqlText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

// Reals lose their fraction, so 2.9 gives 2; null and text give 0, and text such as "12" is not
// parsed.
std::int64_t sqlInt(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}

}  // namespace bw::wa
