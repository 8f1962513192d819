#include <sys/random.h>

#include <cerrno>

// OpenSSL's digest functions of the EVP kind (and the one-shot SHA256(), which
// goes through them) set up every algorithm provider on first use: about 2 MB
// of memory, kept for the life of the process, and time at start-up, where the
// group numbers are first made. The plain SHA-256 functions need none of it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/crypto.hpp"

namespace bw {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  std::size_t at = 0;
  while (at < out.size()) {
    ssize_t n = getrandom(out.data() + at, out.size() - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace bw
