// Secrets on Windows: the per-user data protection service (DPAPI), without a
// prompt; the stored form is the Base64 text of the protected data.
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/secret.hpp"

namespace bw::desktop {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every protected value begins with the blob version 1 (a 32-bit number),
// followed by the 16-byte id of the protection provider, which differs between
// Windows and Wine and is therefore not checked.
constexpr std::uint8_t kBlobVersion[] = {0x01, 0x00, 0x00, 0x00};
// Four version bytes plus the 16-byte provider id; looksProtected asks for more than these 20
// bytes.
constexpr std::size_t kBlobHeader = 20;
// Bounds the stored text in characters. protect accepts half as many bytes, since Base64 adds a
// third: 32768 bytes alone make 43692 characters, which leaves 21844 for what the protection adds.
constexpr std::size_t kStoredMax = 64 * 1024;

std::string base64Encode(const std::uint8_t* data, DWORD size) {
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD n = 0;
  // With no buffer the call only reports the size, terminating zero included; the second call sets
  // n to the length without it, so the resize drops that zero.
  if (!CryptBinaryToStringA(data, size, kFlags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, size, kFlags, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

// Strict standard Base64 with padding; nothing for anything else.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kStoredMax) return std::nullopt;
  bool valid = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  auto pad = text.find('=');
  // Padding may fill the last two places only: in 8 characters a first "=" at index 5 is refused,
  // since 5 + 2 < 8.
  if (!valid || (pad != std::string_view::npos && pad + 2 < text.size())) return std::nullopt;
  // Refuses text after the padding, such as "ab=c".
  if (pad != std::string_view::npos && text.find_first_not_of('=', pad) != std::string_view::npos)
    return std::nullopt;
  DWORD n = 0;
  auto size = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr))
    return std::nullopt;
  Bytes out(n);
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, out.data(), &n, nullptr,
                            nullptr))
    return std::nullopt;
  out.resize(n);
  return out;
}

// Frees what the protection service allocated.
struct LocalBlob {
  DATA_BLOB blob{};
  LocalBlob() = default;
  // A copy would free the same buffer twice.
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      // After unprotect this buffer holds the plain secret, so it is wiped before the memory goes
      // back.
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

class DpapiSecretBox final : public SecretBox {
 public:
  Result<std::string> protect(std::string_view plain) override {
    if (plain.size() > kStoredMax / 2) return fail("secret too long");
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    LocalBlob out;
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
      return failf("CryptProtectData: error {}", GetLastError());
    }
    std::string stored = base64Encode(out.blob.pbData, out.blob.cbData);
    // base64Encode reports failure as an empty string.
    if (stored.empty()) return failf("CryptBinaryToString: error {}", GetLastError());
    return stored;
  }

  Result<std::string> unprotect(std::string_view stored) override {
    auto blob = base64Decode(stored);
    if (!blob) return fail("not a protected value");
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
      return failf("CryptUnprotectData: error {}", GetLastError());
    }
    // Built from pointer and length, as the data has no terminating zero; the copy is made before
    // out wipes its buffer.
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  }

  // Checks the form only, without asking the service, so a value protected by another user still
  // passes. GlobalStore::loadGlobal relies on this once unprotect has failed, to tell such a value
  // from a key stored in the clear.
  bool looksProtected(std::string_view stored) const override {
    auto blob = base64Decode(stored);
    return blob && blob->size() > kBlobHeader &&
           std::equal(std::begin(kBlobVersion), std::end(kBlobVersion), blob->begin());
  }
};

}  // namespace

// The path goes unused, since the service keeps its own keys.
std::unique_ptr<SecretBox> makeSecretBox(std::filesystem::path) {
  return std::make_unique<DpapiSecretBox>();
}

}  // namespace bw::desktop
