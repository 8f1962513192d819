#include "wa/session_db.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw::wa {
namespace {

TEST(SessionDbTest, IsNamedAfterTheAccount) {
  EXPECT_EQ(sessionDbPath("/data", "shop-1"), std::filesystem::path("/data/wa-shop-1.db"));
  EXPECT_TRUE(isSessionId("Shop_1-a"));
  for (const char* bad : {"", "../x", "a/b", "a b", "a.b", "ü"})
    EXPECT_FALSE(isSessionId(bad)) << bad;
  EXPECT_FALSE(isSessionId(std::string(65, 'a')));
}

TEST(SessionDbTest, OpensWithForeignKeysBusyTimeoutAndWriteAheadJournal) {
  test::TempDir dir;
  auto db = SessionDb::open(sessionDbPath(dir.path(), "a1"));
  ASSERT_TRUE(db.has_value()) << db.error().text;
  EXPECT_TRUE(std::filesystem::exists(dir / "wa-a1.db"));
  auto pragma = [&](const char* sql) { return (*db)->query(sql).value().at(0).at(0); };
  EXPECT_EQ(sqlInt(pragma("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(sqlInt(pragma("PRAGMA busy_timeout")), 10000);
  EXPECT_EQ(sqlText(pragma("PRAGMA journal_mode")), "wal");
}

TEST(SessionDbTest, RunsStatementsWithParametersAndTransactions) {
  test::TempDir dir;
  auto db = SessionDb::open(dir / "wa-x.db").value();
  ASSERT_TRUE(db->execScript("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, z);"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?, ?, ?, ?)",
                       {std::string("it's"), std::int64_t{42}, 1.5, nullptr}));
  auto rows = db->query("SELECT k, n, r, z FROM t WHERE k = ?", {std::string("it's")}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sqlText(rows[0][0]), "it's");
  EXPECT_EQ(sqlInt(rows[0][1]), 42);
  EXPECT_EQ(std::get<double>(rows[0][2]), 1.5);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][3]));

  auto failed = db->transaction([&]() -> Result<void> {
    if (auto r = db->exec("INSERT INTO t (k) VALUES ('b')"); !r) return r;
    return db->exec("INSERT INTO t (k) VALUES ('it''s')");  // duplicate key
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(db->query("SELECT k FROM t").value().size(), 1u);  // 'b' rolled back

  EXPECT_FALSE(db->exec("SELEKT 1").has_value());
}

TEST(SessionDbTest, FailsForAFolderThatDoesNotExist) {
  test::TempDir dir;
  auto db = SessionDb::open(dir / "missing" / "wa-a1.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().text.find("wa-a1.db"), std::string::npos);
}

}  // namespace
}  // namespace bw::wa
