// The platform's SecretBox (core/secret_box.hpp):
//
//   Windows: the per-user data protection service (CryptProtectData without a
//            prompt); the stored form is the Base64 text of the protected data.
//   POSIX:   AES-256-GCM under a random 32-byte key kept in a file of its own,
//            outside the data folder, readable only by the user (0600, in a 0700
//            folder), made at the first protect(). The stored form is standard,
//            padded Base64 of: version byte 0x01 | 12-byte random nonce |
//            ciphertext | 16-byte tag, with the version byte as additional data.
#pragma once

#include <filesystem>
#include <memory>

#include "core/secret_box.hpp"

namespace bw::desktop {

// The platform's secret box. `keyFile` (POSIX only) is where the key lives; empty:
// $XDG_CONFIG_HOME/brasswick/secret.key, else ~/.config/brasswick/secret.key.
std::unique_ptr<SecretBox> makeSecretBox(std::filesystem::path keyFile = {});

}  // namespace bw::desktop
