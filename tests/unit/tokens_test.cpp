/*
 * Checks random tokens and the URL-safe base64 they are written in: length, alphabet, uniqueness
 * and known encodings.
 */
#include "core/tokens.hpp"

#include <set>

#include <gtest/gtest.h>

namespace bw {
namespace {

// Without padding, n bytes take the ceiling of 8n/6 characters: 4 bytes are 32 bits, hence 6.
TEST(Tokens, LengthsFollowTheByteCount) {
  struct Case {
    std::size_t bytes, chars;
  } cases[] = {{0, 0}, {4, 6}, {8, 11}, {9, 12}, {18, 24}};
  for (const auto& c : cases) EXPECT_EQ(randToken(c.bytes).size(), c.chars) << c.bytes;
}

TEST(Tokens, UseTheUrlSafeAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = randToken(18);
    for (char c : t) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      ASSERT_TRUE(ok) << t;
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The last row reaches both special characters: fb ff splits into the values 62, 63 and 60,
// written "-", "_" and "8".
TEST(Tokens, EncodesUnpaddedUrlSafeBase64) {
  struct Case {
    std::string_view bytes, want;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64UrlEncode(c.bytes), c.want);
}

}  // namespace
}  // namespace bw
