/*
 * Checks how pasted or exported text becomes blacklist entries. phoneNumberOf reads a single
 * number, and importBlacklist goes through a whole text line by line, appends new numbers to the
 * list it is given, and returns counts of added and already listed numbers along with the refused
 * lines. The tests compare that report and the changed list, so both have to agree.
 */
#include "global/blacklist_import.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(BlacklistImport, PhoneNumbersAsPeopleWriteThem) {
  // The accepted range ends at 9007199254740991, which is 2^53 - 1; the next number up is refused
  // as too long. Since "0" is refused as well, a want of 0 is free to mark the refusals.
  struct Case {
    std::string_view text;
    std::int64_t want;  // 0: refused with `error`
    std::string_view error = "";
  } cases[] = {
      {"8613800138001", 8613800138001},
      {" +86 138 0013 8001 ", 8613800138001},
      {"+86-138-0013-8001", 8613800138001},
      {"138 0013 8001", 13800138001},
      {"'8613800138001", 8613800138001},   // a spreadsheet's text marker
      {"'+8613800138001", 8613800138001},  // the export's formula guard
      {"9007199254740991", 9007199254740991},
      {"", 0, "不是有效的号码"},
      {"abc", 0, "不是有效的号码"},
      {"+", 0, "不是有效的号码"},
      {"0", 0, "不是有效的号码"},
      {"-8613800138001", 0, "不是有效的号码"},
      {"86--138", 0, "不是有效的号码"},
      {"86138-", 0, "不是有效的号码"},
      {"8.61380013800E+12", 0, "不是有效的号码"},  // what a spreadsheet made of it
      {"8613800138001，广告", 0, "不是有效的号码"},
      {"9007199254740992", 0, "号码太长"},
      {"123456789012345678901", 0, "号码太长"},
  };
  for (const auto& c : cases) {
    auto got = phoneNumberOf(c.text);
    if (c.want) {
      // value_or turns an unexpected refusal into 0, which shows up as a plain mismatch.
      EXPECT_EQ(got.value_or(0), c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text, c.error) << c.text;
    }
  }
}

// The old reason and the time 1 tell these entries apart from imported ones.
std::vector<BlackEntry> listOf(std::initializer_list<std::int64_t> numbers) {
  std::vector<BlackEntry> list;
  for (auto n : numbers) list.push_back(BlackEntry{n, "旧", 1});
  return list;
}

TEST(BlacklistImport, AMixedListIsTakenLineByLine) {
  auto list = listOf({8613800000001});
  const std::string text =
      "号码,原因\r\n"                       // 1: header
      "+86 138 0000 0002,广告\r\n"          // 2: added
      "8613800000001,again\r\n"             // 3: listed before
      "\r\n"                                // 4: empty
      "8613800000003\r\n"                   // 5: added, default reason
      "+86-138-0000-0002,twice\r\n"         // 6: earlier in this text
      "call me,x\r\n"                       // 7: refused
      "8613800000004,\"a, \"\"b\"\"\"\r\n"  // 8: added, quoted reason
      "8613800000005,'=HYPERLINK()\r\n"     // 9: added, guard undone
      "99999999999999999\r\n"               // 10: refused
      "\"8613800000006,oops\r\n"            // 11: unclosed quote
      "8613800000007";                      // 12: added, no line end
  // 批量导入 is the reason for lines that give none, and 100 is the time stamped on new entries.
  auto got = importBlacklist(text, "批量导入", 100, list);
  EXPECT_EQ(got.added, 5);
  EXPECT_EQ(got.already, 2);
  ASSERT_EQ(got.refused.size(), 3u);
  // Line numbers start at 1 and include the header and empty lines, so they match what an editor
  // shows.
  EXPECT_EQ(got.refused[0].line, 7);
  EXPECT_EQ(got.refused[0].input, "call me");
  EXPECT_EQ(got.refused[0].reason, "不是有效的号码");
  EXPECT_EQ(got.refused[1].line, 10);
  EXPECT_EQ(got.refused[1].reason, "号码太长");
  EXPECT_EQ(got.refused[2].line, 11);
  EXPECT_EQ(got.refused[2].input, "\"8613800000006");
  EXPECT_EQ(got.refused[2].reason, "引号没有闭合");

  struct Want {
    std::int64_t qq;
    std::string_view reason;
  } want[] = {{8613800000001, "旧"},           {8613800000002, "广告"},
              {8613800000003, "批量导入"},     {8613800000004, "a, \"b\""},
              {8613800000005, "=HYPERLINK()"}, {8613800000007, "批量导入"}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].qq, want[i].qq) << i;
    EXPECT_EQ(list[i].reason, want[i].reason) << i;
    EXPECT_EQ(list[i].addedAt, i == 0 ? 1 : 100) << i;
  }
}

TEST(BlacklistImport, ColumnsFollowWhatTheFirstLineUses) {
  // In the first three rows the character right after the number separates the columns, and
  // another candidate later in the line stays part of the reason. The plain list has no separator
  // and gets the default.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view reason;  // of the first number
  } cases[] = {
      {"spreadsheet copy", "8613800000001\t广告, 刷屏\n8613800000002\tx\n", "广告, 刷屏"},
      {"semicolons", "8613800000001;广告, 刷屏\n8613800000002;x\n", "广告, 刷屏"},
      {"commas", "8613800000001,广告; 刷屏\n8613800000002,x\n", "广告; 刷屏"},
      {"plain list", "8613800000001\n8613800000002\n", "默认"},
  };
  for (const auto& c : cases) {
    std::vector<BlackEntry> list;
    auto got = importBlacklist(c.text, "默认", 1, list);
    EXPECT_EQ(got.added, 2) << c.name;
    EXPECT_TRUE(got.refused.empty()) << c.name;
    ASSERT_FALSE(list.empty()) << c.name;
    EXPECT_EQ(list[0].reason, c.reason) << c.name;
  }
}

// Column names are skipped; a first line with a digit is data, and a single
// word is a number written wrong.
TEST(BlacklistImport, OnlyAFirstLineOfColumnNamesIsAHeader) {
  struct Case {
    std::string_view text;
    std::int64_t added;
    std::vector<std::int64_t> refusedLines;
  } cases[] = {
      {"phone,reason\n5\n", 1, {}},
      {"号码\t原因\t加入时间\n5\n", 1, {}},
      {"8613800000001,号码\n号码,原因\n", 1, {2}},
      {"abc\n5\n", 1, {1}},
      {"\n号码,原因\n5\n", 1, {2}},  // only the first line of the text
  };
  for (const auto& c : cases) {
    std::vector<BlackEntry> list;
    auto got = importBlacklist(c.text, "", 1, list);
    EXPECT_EQ(got.added, c.added) << c.text;
    std::vector<std::int64_t> lines;
    for (const auto& r : got.refused) lines.push_back(r.line);
    EXPECT_EQ(lines, c.refusedLines) << c.text;
  }
}

TEST(BlacklistImport, AFullListRefusesNewNumbersButKnowsListedOnes) {
  std::vector<BlackEntry> list;
  // Stops one short of the limit, leaving a single free place, and lists the numbers from 1 up, so
  // 5 is among them.
  for (std::size_t i = 1; i < kBlacklistMax; ++i)
    list.push_back(BlackEntry{std::int64_t(i), "", 1});
  // The first number takes the last place and the second is refused. The 5 comes after the list is
  // full and still counts as already listed, so the lookup must come before the check for room.
  auto got = importBlacklist("8613800000001\n8613800000002\n5\n", "", 1, list);
  EXPECT_EQ(got.added, 1);
  EXPECT_EQ(got.already, 1);
  ASSERT_EQ(got.refused.size(), 1u);
  EXPECT_EQ(got.refused[0].line, 2);
  // The limit is written out in this text, while the loop uses kBlacklistMax; a new limit has to
  // be changed here by hand.
  EXPECT_EQ(got.refused[0].reason, "黑名单已满（最多 10000 个）");
  EXPECT_EQ(list.size(), kBlacklistMax);
}

}  // namespace
}  // namespace bw
