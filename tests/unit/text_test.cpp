#include "core/text.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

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

TEST(Text, FoldsCaseAsUnicodesSimpleCaseFolding) {
  struct Case {
    char32_t rune, folded;
  } cases[] = {
      {U'A', U'a'},      {U'z', U'z'}, {U'@', U'@'},   {U'Ç', U'ç'},
      {U'ç', U'ç'},      {U'µ', U'μ'},  // the micro sign
      {U'Ā', U'ā'},                     // capital and small in pairs
      {U'ā', U'ā'},      {U'Ÿ', U'ÿ'}, {U'Σ', U'σ'},   {U'ς', U'σ'},
      {U'ẞ', U'ß'},                     // the simple folding, not the full "ss"
      {U'İ', U'İ'},                     // folds in the full and Turkic foldings only
      {U'\u212A', U'k'},                // the Kelvin sign
      {U'Ａ', U'ａ'},    {U'Ꭰ', U'Ꭰ'},  // Cherokee folds to its capitals
      {U'ꭰ', U'Ꭰ'},    {U'𐐀', U'𐐨'}, {U'中', U'中'}, {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldRune(c.rune), c.folded) << std::hex << std::uint32_t(c.rune);
  }
  EXPECT_EQ(foldCase("QUAL O PREÇO?"), foldCase("qual o preço?"));
  EXPECT_EQ(foldCase("ΟΔΟΣ"), "οδοσ");
  // Bytes that are not UTF-8 stay as they are.
  EXPECT_EQ(foldCase(std::string("a\xff") + "B\xc3"), std::string("a\xff") + "b\xc3");
}

TEST(Text, TheFoldingTableHoldsEverySimpleFoldOfTheUnicodeData) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "Debian's unicode-data is not installed";
  std::map<char32_t, char32_t> folds;
  std::string line;
  while (std::getline(in, line)) {
    char status = 0;
    unsigned code = 0, mapping = 0;
    if (std::sscanf(line.c_str(), "%x; %c; %x;", &code, &status, &mapping) != 3) continue;
    if (status == 'C' || status == 'S') folds[code] = mapping;
  }
  ASSERT_GT(folds.size(), 1400u);
  std::size_t wrong = 0;
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    auto it = folds.find(rune);
    wrong += foldRune(rune) != (it == folds.end() ? rune : it->second);
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace bw
