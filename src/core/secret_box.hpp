// Protection of secrets that the program must keep in its data folder (the AI
// service key). A protected value is printable text that only the same user on the
// same machine can turn back, so a copied data folder or a backup does not reveal
// the secret. It does not protect against code running as that user. Each
// platform protects in its own way (src/desktop/secret.hpp makes the platform's
// box); tests may put in boxes of their own.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bw {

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

  // Whether `stored` has the form of a value made by protect(), with whatever key:
  // tells a secret that cannot be turned back here from one written in the clear.
  virtual bool looksProtected(std::string_view stored) const = 0;
};

}  // namespace bw
