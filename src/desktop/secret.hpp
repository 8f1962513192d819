// Protection of secrets that the program must keep in its data folder (the AI
// service key). A protected value is printable text that only the same user on the
// same machine can turn back, so a copied data folder or a backup does not reveal
// the secret. It does not protect against code running as that user.
//
//   Windows: the per-user data protection service (CryptProtectData without a
//            prompt); the stored form is the Base64 text of the protected data.
//   POSIX:   AES-256-GCM under a random 32-byte key kept in a file of its own,
//            outside the data folder, readable only by the user (0600, in a 0700
//            folder), made at the first protect(). The stored form is standard,
//            padded Base64 of: version byte 0x01 | 12-byte random nonce |
//            ciphertext | 16-byte tag, with the version byte as additional data.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bw::desktop {

class SecretBox {
 public:
  virtual ~SecretBox() = default;

  // The stored form of `plain`. Fails when no protection is available (for example
  // the key file cannot be made); the caller must then not store the secret at all.
  [[nodiscard]] virtual Result<std::string> protect(std::string_view plain) = 0;

  // Turns a stored form made by protect() back into the secret. Fails for anything
  // else: text that is not a protected value, a value made by another user or with
  // another key, a changed value, or no key at hand (the key file is never made here).
  [[nodiscard]] virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

// The platform's secret box. `keyFile` (POSIX only) is where the key lives; empty:
// $XDG_CONFIG_HOME/brasswick/secret.key, else ~/.config/brasswick/secret.key.
std::unique_ptr<SecretBox> makeSecretBox(std::filesystem::path keyFile = {});

}  // namespace bw::desktop
