// An account's session database: the SQLite file "wa-<account id>.db" in the
// data folder, opened with foreign keys on, a 10 000 ms busy time-out and the
// write-ahead journal, over exactly one connection. Backends keep their own
// tables in it (and nothing else reads or writes it). Closing it folds the
// journal into the file, so a clean stop leaves the database whole; each reset
// of the journal cuts its file, so that frames a crash left behind that SQLite
// cannot use (it drops them without a word) show as damage at the next open.
// The file and its journal files are private to the user (they hold the linked
// device's keys).
//
// Thread-safe: statements of different threads run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

struct sqlite3;

namespace bw::wa {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// <dataDir>/wa-<accountId>.db
std::filesystem::path sessionDbPath(const std::filesystem::path& dataDir,
                                    std::string_view accountId);

// Account ids that may name a session database: 1 to 64 of A-Z a-z 0-9 _ -.
bool isSessionId(std::string_view accountId);

class SessionDb {
 public:
  // Told of problems that do not stop the database: a damaged journal found at
  // open, a journal that could not be folded in at close.
  using Warn = std::function<void(std::string_view text)>;

  // Opens (creating when missing) the database file with the settings above.
  // REQUIRES: whatever `warn` uses outlives the database.
  [[nodiscard]] static Result<std::unique_ptr<SessionDb>> open(const std::filesystem::path& file,
                                                               Warn warn = {});

  ~SessionDb();
  SessionDb(const SessionDb&) = delete;
  SessionDb& operator=(const SessionDb&) = delete;

  // Runs one statement with `?` parameters bound in order; rows it yields are
  // dropped.
  [[nodiscard]] Result<void> exec(std::string_view sql, const std::vector<SqlValue>& params = {});

  // Runs several statements without parameters (a schema).
  [[nodiscard]] Result<void> execScript(std::string_view sql);

  // Runs one statement and returns its rows (integers, reals, texts; blobs as
  // texts).
  [[nodiscard]] Result<std::vector<SqlRow>> query(std::string_view sql,
                                                  const std::vector<SqlValue>& params = {});

  // Runs `body` inside one transaction: committed when it succeeds, rolled back
  // when it fails. REQUIRES: `body` uses only exec/query of this database.
  [[nodiscard]] Result<void> transaction(const std::function<Result<void>()>& body);

 private:
  SessionDb(sqlite3* db, std::filesystem::path file, Warn warn)
      : file_(std::move(file)), warn_(std::move(warn)), db_(db) {}

  // Warns when the journal a crash left holds frames SQLite could not use.
  void checkJournal(std::uintmax_t journalBytes);
  void warn(std::string text) const;

  Result<std::vector<SqlRow>> run(std::string_view sql, const std::vector<SqlValue>& params,
                                  bool keepRows);

  const std::filesystem::path file_;
  const Warn warn_;
  RecursiveMutex mu_;
  sqlite3* db_ BW_GUARDED_BY(mu_);
};

// Text and integer of a column, with a default for other kinds.
std::string sqlText(const SqlValue& v);
std::int64_t sqlInt(const SqlValue& v);

}  // namespace bw::wa
