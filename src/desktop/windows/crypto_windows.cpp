// SHA-256 and random bytes on Windows: the CNG primitives of bcrypt.dll.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "core/crypto.hpp"

namespace bw {

namespace {

// The system's SHA-256 provider, opened once and kept for the life of the
// process; a provider serves any number of threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      std::abort();
    return h;
  }();
  return provider;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  // Hashing does not fail on a working system; should it, a made-up digest would
  // let any password match, so stop rather than go on. The data goes in in
  // steps since the call takes a 32-bit length.
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
    std::abort();
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    auto n = static_cast<ULONG>(std::min(kStep, bytes.size() - at));
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), n, 0);
  }
  BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < out.size(); at += kStep) {
    auto n = static_cast<ULONG>(std::min(kStep, out.size() - at));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
  }
  return true;
}

}  // namespace bw
