/*
 * Checks how Lang settles on "en" or "zh": a known code in lang.txt wins, otherwise the callback
 * about the system's language decides. A known code passed to set goes to disk, where a later Lang
 * over the same folder finds it.
 */
#include "core/lang.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

TEST(Lang, FileDecidesWhenItHoldsAKnownLanguage) {
  struct Case {
    std::optional<std::string_view> file;  // nullopt: no lang.txt
    bool systemChinese;
    std::string_view want;
  } cases[] = {
      {" en \n", true, "en"}, {"zh", false, "zh"},        {"fr", true, "zh"},
      {"fr", false, "en"},    {std::nullopt, true, "zh"}, {std::nullopt, false, "en"},
      {"EN", true, "zh"},  // the file must hold the exact two letters
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) writeText(dir / "lang.txt", *c.file);
    // The callback matters only as the fallback: "fr" gives "zh" with true and "en" with false,
    // while " en \n" is trimmed and wins over true.
    Lang lang(dir.path(), [&] { return c.systemChinese; });
    EXPECT_EQ(lang.current(), c.want) << (c.file ? *c.file : "(none)");
    // Asking never writes the file.
    if (c.file) {
      EXPECT_EQ(readText(dir / "lang.txt"), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "lang.txt"));
    }
  }
}

TEST(Lang, SetStoresOnlyKnownLanguages) {
  TempDir dir;
  Lang lang(dir.path(), [] { return true; });
  lang.set("de");
  EXPECT_EQ(lang.current(), "zh");
  EXPECT_FALSE(std::filesystem::exists(dir / "lang.txt"));
  lang.set("en");
  EXPECT_EQ(lang.current(), "en");
  EXPECT_EQ(readText(dir / "lang.txt"), "en");
  // The callback still answers true, so "en" can only come from the file.
  Lang reopened(dir.path(), [] { return true; });
  EXPECT_EQ(reopened.current(), "en");
}

}  // namespace
}  // namespace bw
