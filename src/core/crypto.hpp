// SHA-256 and the system's cryptographic random source. The platform provides
// them (src/desktop/<platform>/crypto_<platform>.cpp, chosen by the build), so
// nothing above the seam includes a crypto library's headers. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace bw {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Fills `out` from the system's cryptographic random source. False when the
// source fails; `out` must then not be used.
[[nodiscard]] bool randomBytes(std::span<std::uint8_t> out);

}  // namespace bw
