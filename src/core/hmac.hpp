// HMAC-SHA256 (RFC 2104) over the platform's SHA-256: a digest of a message under
// a secret key, so that whoever holds the key can tell a text it signed from a
// forged or changed one. Thread-safe.
#pragma once

#include <string_view>

#include "core/crypto.hpp"

namespace bw {

Sha256Digest hmacSha256(std::string_view key, std::string_view message);

}  // namespace bw
