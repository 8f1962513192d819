/*
 * Checks that quoted() puts text in double quotes and escapes quotes, backslashes, control
 * characters, odd or zero-width spaces and invalid bytes. Readable Chinese stays as it is, so
 * values that look alike on screen can be told apart.
 */
#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(Quote, EscapesWhatTheOperatorCouldNotSee) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"8:00", R"("8:00")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"晚上 8 点", R"("晚上 8 点")"},
      {"\u00a0x\u3000", R"("\u00a0x\u3000")"},  // spaces that look like nothing
      {"a\u200bb\ufeff", R"("a\u200bb\ufeff")"},
      {"\xff", R"("\xff")"},  // invalid UTF-8 byte
      {"\u0085", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bw
