/*
 * Checks the SQLite file that holds an account's session: its name, connection settings,
 * permissions, statements, and what survives a clean close or a crash. Tests that need a disk use
 * a TempDir declared before the database, so the connection closes before the folder is removed.
 * The journal tests also look at the "-wal" file that SQLite keeps beside the database while it is
 * open.
 */
#include "wa/session_db.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw::wa {
namespace {

TEST(SessionDbTest, IsNamedAfterTheAccount) {
  EXPECT_EQ(sessionDbPath("/data", "shop-1"), std::filesystem::path("/data/wa-shop-1.db"));
  EXPECT_TRUE(isSessionId("Shop_1-a"));
  for (const char* bad : {"", "../x", "a/b", "a b", "a.b", "ü"})
    EXPECT_FALSE(isSessionId(bad)) << bad;
  // Made of an ordinary letter, so only the length can be the reason for refusing it.
  EXPECT_FALSE(isSessionId(std::string(65, 'a')));
}

TEST(SessionDbTest, OpensWithForeignKeysBusyTimeoutAndWriteAheadJournal) {
  test::TempDir dir;
  auto db = SessionDb::open(sessionDbPath(dir.path(), "a1"));
  ASSERT_TRUE(db.has_value()) << db.error().text;
  EXPECT_TRUE(std::filesystem::exists(dir / "wa-a1.db"));
  // Reads the first cell of the first row; a failed query or an empty result throws and so fails
  // the test.
  auto pragma = [&](const char* sql) { return (*db)->query(sql).value().at(0).at(0); };
  // SQLite keeps foreign_keys and busy_timeout per connection, so each open has to set them again,
  // while the WAL mode is stored in the file.
  EXPECT_EQ(sqlInt(pragma("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(sqlInt(pragma("PRAGMA busy_timeout")), 10000);
  EXPECT_EQ(sqlText(pragma("PRAGMA journal_mode")), "wal");
}

TEST(SessionDbTest, RunsStatementsWithParametersAndTransactions) {
  test::TempDir dir;
  auto db = SessionDb::open(dir / "wa-x.db").value();
  ASSERT_TRUE(db->execScript("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, z);"));
  // One value of each kind: text, integer, real and null. The quote in the text shows that
  // parameters are bound and not pasted into the SQL.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?, ?, ?, ?)",
                       {std::string("it's"), std::int64_t{42}, 1.5, nullptr}));
  auto rows = db->query("SELECT k, n, r, z FROM t WHERE k = ?", {std::string("it's")}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sqlText(rows[0][0]), "it's");
  EXPECT_EQ(sqlInt(rows[0][1]), 42);
  EXPECT_EQ(std::get<double>(rows[0][2]), 1.5);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][3]));

  // The doubled quote in SQL stands for one, so the second insert collides with the row made
  // above. Its error, returned from the function, makes transaction() undo the first insert as
  // well.
  auto failed = db->transaction([&]() -> Result<void> {
    if (auto r = db->exec("INSERT INTO t (k) VALUES ('b')"); !r) return r;
    return db->exec("INSERT INTO t (k) VALUES ('it''s')");  // duplicate key
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(db->query("SELECT k FROM t").value().size(), 1u);  // 'b' rolled back

  // A syntax error comes back as a failed result, not as an exception.
  EXPECT_FALSE(db->exec("SELEKT 1").has_value());
}

TEST(SessionDbTest, TheFileAndItsJournalsArePrivateToTheUser) {
  // They hold the linked device's keys; SQLite alone would make them rw-r--r--.
  test::UmaskGuard umask(022);
  test::TempDir dir;
  auto db = SessionDb::open(dir / "wa-a1.db").value();
  // The write makes SQLite create the -wal and -shm files, and `db` stays open while their modes
  // are read, as a close may delete them.
  ASSERT_TRUE(db->execScript("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"));
  for (const char* name : {"wa-a1.db", "wa-a1.db-wal", "wa-a1.db-shm"}) {
    EXPECT_EQ(test::modeOf(dir / name), 0600u) << name;
  }
}

TEST(SessionDbTest, FailsForAFolderThatDoesNotExist) {
  test::TempDir dir;
  auto db = SessionDb::open(dir / "missing" / "wa-a1.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().text.find("wa-a1.db"), std::string::npos);
}

namespace fs = std::filesystem;

// `+=` extends the file name, giving "wa-a1.db-wal"; `/` would name an entry below it.
fs::path journalOf(const fs::path& db) {
  fs::path journal = db;
  journal += "-wal";
  return journal;
}

TEST(SessionDbTest, ACleanCloseFoldsTheJournalIn) {
  test::TempDir dir;
  const fs::path file = dir / "wa-a1.db";
  {
    auto db = SessionDb::open(file).value();
    ASSERT_TRUE(db->execScript("CREATE TABLE t (n INTEGER);"));
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
    // Shows that the journal is in use before the close; otherwise the check after it would prove
    // nothing.
    ASSERT_GT(fs::file_size(journalOf(file)), 0u);
  }
  // SQLite normally deletes the journal when the last connection closes; an emptied one is
  // accepted too.
  EXPECT_TRUE(!fs::exists(journalOf(file)) || fs::file_size(journalOf(file)) == 0);
  // The database file alone holds the row.
  test::TempDir copy;
  fs::copy_file(file, copy / "wa-a1.db");
  auto reopened = SessionDb::open(copy / "wa-a1.db").value();
  EXPECT_EQ(reopened->query("SELECT n FROM t").value().size(), 1u);
}

TEST(SessionDbTest, AJournalLeftByACrashIsReadAndItsDamageReported) {
  struct Case {
    const char* name;
    // Changes the journal's bytes; nullptr leaves it whole.
    void (*damage)(std::string& journal);
    // Each insert commits on its own. A flipped byte in the last frame breaks that frame's
    // checksum and loses only the third row, leaving 2. Byte 20 lies in the 32-byte journal
    // header, and without a valid header no frame counts, leaving 0.
    std::size_t rows;
    bool warned;
  } cases[] = {
      {"whole", nullptr, 3, false},
      {"last frame damaged", [](std::string& j) { j[j.size() - 10] ^= 0x5a; }, 2, true},
      {"header damaged", [](std::string& j) { j[20] ^= 0x5a; }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "wa-a1.db";
    test::TempDir crashed;
    const fs::path left = crashed / "wa-a1.db";
    {
      auto db = SessionDb::open(file).value();
      ASSERT_TRUE(db->execScript("CREATE TABLE t (n INTEGER);"));
      // Moves the table into the database file and empties the journal, which then holds the three
      // inserts alone. With a damaged header the table therefore still exists and the query
      // returns no rows instead of failing.
      ASSERT_TRUE(db->execScript("PRAGMA wal_checkpoint(TRUNCATE);"));
      for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", {std::int64_t{n}}));
      // What a crash at this moment leaves on the disk.
      fs::copy_file(file, left);
      std::string journal = test::readText(journalOf(file));
      if (c.damage) c.damage(journal);
      test::writeText(journalOf(left), journal);
    }
    std::vector<std::string> warnings;
    auto db = SessionDb::open(left, [&](std::string_view text) { warnings.emplace_back(text); });
    ASSERT_TRUE(db.has_value()) << db.error().text;
    EXPECT_EQ((*db)->query("SELECT n FROM t").value().size(), c.rows);
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(warnings[0].find("wa-a1.db 的预写日志不完整或已损坏"), std::string::npos)
          << warnings[0];
    }
  }
}

}  // namespace
}  // namespace bw::wa
