#include "core/hmac.hpp"

#include <string>

namespace bw {

namespace {

constexpr std::size_t kBlockSize = 64;  // SHA-256 works on 64-byte blocks

std::string_view asText(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  // A key longer than a block is replaced by its digest; a shorter one is
  // padded with zero bytes.
  std::string block(kBlockSize, '\0');
  Sha256Digest hashedKey;
  if (key.size() > kBlockSize) {
    hashedKey = sha256(key);
    key = asText(hashedKey);
  }
  key.copy(block.data(), key.size());

  std::string inner(block);
  for (char& c : inner) c = static_cast<char>(c ^ 0x36);
  inner.append(message);
  const Sha256Digest innerDigest = sha256(inner);

  std::string outer(block);
  for (char& c : outer) c = static_cast<char>(c ^ 0x5c);
  outer.append(asText(innerDigest));
  return sha256(outer);
}

}  // namespace bw
