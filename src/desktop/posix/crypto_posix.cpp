#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/crypto.hpp"

namespace bw {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; the callers' buffers are small, but a large
  // one is filled in steps rather than cut.
  constexpr std::size_t kStep = 1 << 20;
  for (std::size_t at = 0; at < out.size(); at += kStep) {
    auto n = static_cast<int>(std::min(kStep, out.size() - at));
    if (RAND_bytes(out.data() + at, n) != 1) return false;
  }
  return true;
}

}  // namespace bw
