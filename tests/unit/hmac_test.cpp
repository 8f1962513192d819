#include "core/hmac.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bw {
namespace {

std::string hex(const Sha256Digest& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The published test vectors: a short key, a key shorter than the digest, and
// a key longer than SHA-256's block, which is hashed first.
TEST(HmacSha256, MatchesTheStandardTestVectors) {
  struct Case {
    std::string key, message, digest;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmacSha256(c.key, c.message)), c.digest) << c.message;
}

}  // namespace
}  // namespace bw
