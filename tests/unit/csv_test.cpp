/*
 * Checks CSV writing and reading against each other and against Python's csv module. csvCell and
 * CsvWriter turn values into a document; readCsv turns text into records that hold their cells,
 * the line they start on and whether a quote was left open. The two are not exact opposites: a
 * cell that starts like a formula gains an apostrophe when written, and the reader leaves it
 * there.
 */
#include "core/csv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using test::ChildProcess;

using Rows = std::vector<std::vector<std::string>>;

// Leaves out the line number and the quote mark, so whole results compare as plain tables.
Rows cellsOf(const std::vector<CsvRecord>& records) {
  Rows rows;
  for (const auto& r : records) rows.push_back(r.cells);
  return rows;
}

// A comma, a quote, CR or LF makes a cell quoted, with inner quotes doubled. The apostrophe
// depends on the first character only, which is why "a=b" stays as it is and "=1+2" does not.
TEST(Csv, CellsAreQuotedAndGuardedAsSpreadsheetsNeed) {
  struct Case {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"plain 文本", "plain 文本"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"lf\nonly", "\"lf\nonly\""},
      {"tab\tinside", "tab\tinside"},  // only a leading tab is a risk
      {"=1+2", "'=1+2"},
      {"+8613800138001", "'+8613800138001"},
      {"-3", "'-3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},  // guarded, then quoted for its CR
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.value), c.want) << c.value;
}

TEST(Csv, DocumentHasByteOrderMarkHeaderAndCrlfRows) {
  CsvWriter csv({"号码", "原因"});
  csv.addRow({"8613800138001", "广告, 刷屏"});
  // An empty last cell still needs its comma: the row is "1," and not "1".
  std::vector<std::string> row = {"1", ""};
  csv.addRow(row);
  EXPECT_EQ(csv.text(), "\xEF\xBB\xBF号码,原因\r\n8613800138001,\"广告, 刷屏\"\r\n1,\r\n");
}

// CRLF, LF and a lone CR all end a record, and the last one may be missing. An empty line gives no
// record, but a line holding just "" gives one with a single empty cell.
TEST(Csv, ReaderTakesWhatSpreadsheetsAndPeopleWrite) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Rows want;
  } cases[] = {
      {"empty", "", {}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a,b\r\n",
       {{"a", "b"}}},
      {"no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"LF and lone CR", "a\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
      {"empty lines skipped", "a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"empty cells kept", ",x,\n", {{"", "x", ""}}},
      {"quoted empty cell is a record", "\"\"\n", {{""}}},
      {"quoted separators and breaks", "\"a,b\",\"c\r\nd\"\n", {{"a,b", "c\r\nd"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\"\n", {{"say \"hi\""}}},
      {"stray quote kept", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after closing quote kept", "\"ab\"c,d\n", {{"abc", "d"}}},
      {"Chinese", "张三,\"你好，世界\"\n", {{"张三", "你好，世界"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cellsOf(readCsv(c.text)), c.want) << c.name;
  }
}

TEST(Csv, ReaderCountsLinesInsideQuotedCells) {
  auto got = readCsv("a\r\n\"b\r\nb\nb\",x\r\n\r\nc\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, 1u);
  EXPECT_EQ(got[1].line, 2u);
  EXPECT_EQ(got[2].line, 6u);
}

TEST(Csv, ReaderTakesAnotherSeparator) {
  EXPECT_EQ(cellsOf(readCsv("8613800138001\t广告,刷屏\n", '\t')),
            (Rows{{"8613800138001", "广告,刷屏"}}));
}

// A quote that is never closed is text of its own line only; the lines after
// it are read as usual.
TEST(Csv, UnclosedQuoteStaysOnItsLine) {
  // In the first case the open quote goes back to being text, so the comma after b separates again
  // and d keeps its own record. In the second, the doubled quote is an escape, so the cell never
  // closes and its raw text is kept.
  struct Case {
    std::string_view name;
    std::string_view text;
    Rows want;
    std::vector<bool> unclosed;
  } cases[] = {
      {"alone", "a\n\"b,c\nd\n", {{"a"}, {"\"b", "c"}, {"d"}}, {false, true, false}},
      {"escaped quotes do not close", "\"x\"\"\n", {{"\"x\"\""}}, {true}},
      {"at the very end", "a,\"", {{"a", "\""}}, {true}},
  };
  for (const auto& c : cases) {
    auto got = readCsv(c.text);
    EXPECT_EQ(cellsOf(got), c.want) << c.name;
    std::vector<bool> unclosed;
    for (const auto& r : got) unclosed.push_back(r.unclosedQuote);
    EXPECT_EQ(unclosed, c.unclosed) << c.name;
  }
}

// Python's csv module reads our document (BOM required) and writes every cell
// back quoted; reading that back must give the guarded values exactly.
TEST(Csv, RoundTripsThroughPythonsCsvModule) {
  const std::vector<std::string> header = {"时间", "群", "消息"};
  const Rows rows = {
      {"2027-01-03 08:00", "家长群, 一班", "你好，\"世界\"\r\n第二行\n第三行"},
      {"2027-01-03 08:01", "=cmd|' /C calc'!A0", "@everyone"},
      {"", "-1", "\ttab"},
  };
  CsvWriter csv(header);
  for (const auto& row : rows) csv.addRow(row);

  const test::PythonCsv python = test::rewriteWithPythonCsv(csv.text());
  ASSERT_TRUE(python.ok) << python.text;

  auto back = readCsv(python.text);
  Rows want = {header};
  for (const auto& row : rows) {
    std::vector<std::string> guarded;
    for (const auto& cell : row) {
      // Repeats the guard rule instead of calling csvCell, so a mistake there cannot hide: "-1" is
      // expected as "'-1".
      bool risky =
          !cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos;
      guarded.push_back(risky ? "'" + cell : cell);
    }
    want.push_back(guarded);
  }
  EXPECT_EQ(cellsOf(back), want);
}

}  // namespace
}  // namespace bw
