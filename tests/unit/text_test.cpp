/*
 * Checks the text helpers against small tables: counting and cutting by code point, trimming,
 * repairing UTF-8 and folding ASCII case. Broken input is part of the contract, so several rows
 * hold bytes that are not valid UTF-8.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(Text, CountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t runes;
  } cases[] = {
      {"", 0},         {"abc", 3},      {"欢迎", 2},
      {"a😀b", 3},      {"\xff\xfe", 2},  // each invalid byte counts as one
      {"\xe6\xac", 2},                   // a cut-off sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(runeCount(c.text), c.runes) << c.text;
}

// The limit counts code points, so 2 keeps all six bytes of "欢迎". A limit beyond the end returns
// the text unchanged.
TEST(Text, CutsAtCodePointBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  } cases[] = {
      {"欢迎加入本群", 2, "欢迎"},
      {"abc", 5, "abc"},
      {"a😀b", 2, "a😀"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutRunes(c.text, c.n), c.want) << c.text;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"  en \n", "en"},
      {"\u3000你好\u00a0", "你好"},  // ideographic and no-break spaces
      {"\t a b \t", "a b"},
      {"   ", ""},
      {"", ""},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.text), c.want) << c.text;
}

// Each bad byte gets its own U+FFFD: the three bytes of the encoded surrogate give three, not one.
TEST(Text, ReplacesInvalidUtf8) {
  EXPECT_EQ(toValidUtf8("ok"), "ok");
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  EXPECT_EQ(toValidUtf8("群"), "群");
}

TEST(Text, FoldsAsciiCaseOnly) {
  EXPECT_TRUE(equalFoldAscii("ManagedGroups", "managedgroups"));
  // A common prefix is not equality; the lengths must agree too.
  EXPECT_FALSE(equalFoldAscii("port", "ports"));
  EXPECT_TRUE(startsWithFoldAscii("zh_CN.UTF-8", "zh"));
  EXPECT_EQ(toLowerAscii("/BACKGROUND"), "/background");
}

}  // namespace
}  // namespace bw
