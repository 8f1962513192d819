/*
 * Encrypts short secrets with AES-256-GCM under a 32-byte key kept in a file of the user's, and
 * gives them out as Base64 text. A secret box loads the key on first use and keeps it in memory
 * under a mutex until the box is destroyed. Protecting may create the key file; unprotecting only
 * reads it, since a new key could not open an old value. The stored bytes are version, nonce,
 * ciphertext and tag in that order, and both directions must agree on this layout.
 */
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/mutex.hpp"
#include "core/tokens.hpp"
#include "desktop/secret.hpp"

namespace bw::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
// The version byte and the nonce take 13 bytes; with the 16-byte tag, a blob sealed from an empty
// secret is 29 bytes, the least that is accepted.
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
// Also bounds the decoder's input: 65536 bytes seal to 65565, which is 87420 Base64 characters,
// below its limit of 131072. Lengths this small fit the int that OpenSSL takes.
constexpr std::size_t kSecretMax = 64 * 1024;

using Key = std::array<unsigned char, kKeySize>;
using Bytes = std::vector<unsigned char>;

// Tries XDG_CONFIG_HOME, then HOME, then the password entry of the effective user. Relative values
// are skipped, so the key's place does not hang on the working directory. An empty result means no
// place was found, which loadKey turns into an error.
fs::path defaultKeyFile() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "brasswick" / "secret.key";
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') home = env;
  if (home.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return fs::path(home) / ".config" / "brasswick" / "secret.key";
}

std::string sysError(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), errnoText(err));
}

std::string base64Encode(const Bytes& data) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize drops it.
  // For 29 bytes: 40 characters, 41 reserved.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard Base64 with padding; nullopt for anything else.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 2 * kSecretMax) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places; the check on pad below refuses a letter
      // after it, as in "ab=c".
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
      continue;
    }
    bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (!valid || pad > 0) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 40 characters ending in one '=' give 30, less 1
  // makes the true 29.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<std::string> seal(const Key& key, std::string_view plain) {
  if (plain.size() > kSecretMax) return fail("secret too long");
  Bytes blob(kHeaderSize + plain.size() + kTagSize);
  blob[0] = kVersion;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* body = blob.data() + kHeaderSize;
  unsigned char* tag = body + plain.size();
  // Each call draws a new nonce, because GCM loses its protection when a nonce is used twice with
  // one key.
  if (!randomBytes({nonce, kNonceSize})) return fail("no random nonce available");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The update without an output buffer feeds in the version byte as authenticated data: it stays
  // readable, but changing it breaks the tag. The tag can be fetched only after the final step.
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return fail("encryption failed");
  return base64Encode(blob);
}

Result<std::string> unseal(const Key& key, Bytes blob) {
  // The length check must come before the subtraction below, which would wrap around for a shorter
  // blob.
  if (blob.size() < kHeaderSize + kTagSize || blob[0] != kVersion) {
    return fail("not a protected value");
  }
  unsigned char* nonce = blob.data() + 1;
  unsigned char* body = blob.data() + kHeaderSize;
  std::size_t bodySize = blob.size() - kHeaderSize - kTagSize;
  unsigned char* tag = body + bodySize;

  std::string plain(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // Mirrors seal step by step. The tag is set before the final call, which compares it; until that
  // succeeds the decrypted bytes are unverified and must not be returned.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the value was not protected with this key or was changed");
  }
  return plain;
}

// Reads the key file; nullopt when it does not exist.
Result<std::optional<Key>> readKey(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file counts as "no key yet". Any other failure is an error, so protect does
    // not go on to make a new key.
    if (errno == ENOENT) return std::optional<Key>();
    return fail(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    ::close(fd);
    return failf("key file {} is damaged", path.string());
  }
  // Whoever loosened the permissions, the key is for this user's eyes only.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  Key key{};
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of file before 32 bytes sets no errno, so it is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      OPENSSL_cleanse(key.data(), key.size());
      return fail(sysError("read", path, err));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::optional<Key>(key);
}

// Makes a new key file, complete or not at all: the key is written to a private
// temporary file and linked into place, so a concurrent maker's key wins intact.
Result<Key> createKey(const fs::path& path) {
  fs::path dir = path.parent_path();
  std::error_code ec;
  // An error here is left to the mkdir below, which then fails and reports it. Only the last
  // folder is made with mode 0700, and one that already exists keeps its mode.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir", dir, errno));
  }

  Key key{};
  if (!randomBytes(key)) return fail("no random key available");
  fs::path tmp = path;
  tmp += "." + randToken(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("open", tmp, errno));
  std::size_t put = 0;
  int err = 0;
  while (put < kKeySize && err == 0) {
    ssize_t n = ::write(fd, key.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n > 0) put += static_cast<std::size_t>(n);
  }
  // Flushed before the link, so the final name is not given to a key whose bytes have yet to reach
  // the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // link fails with EEXIST where rename would replace the other maker's key and leave values
  // sealed with it unreadable.
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) {
    OPENSSL_cleanse(key.data(), key.size());
    auto theirs = readKey(path);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return failf("key file {} vanished", path.string());
    return **theirs;
  }
  if (err != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(sysError("write", path, err));
  }
  return key;
}

class PosixSecretBox final : public SecretBox {
 public:
  explicit PosixSecretBox(fs::path keyFile) : keyFile_(std::move(keyFile)) {}
  ~PosixSecretBox() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  Result<std::string> protect(std::string_view plain) override {
    MutexLock g(mu_);
    auto key = loadKey(true);
    if (!key) return std::unexpected(key.error());
    return seal(**key, plain);
  }

  // Checks only the shape and never touches the key, so true does not promise that unprotect will
  // succeed.
  bool looksProtected(std::string_view stored) const override {
    auto blob = base64Decode(stored);
    return blob && blob->size() >= kHeaderSize + kTagSize && (*blob)[0] == kVersion;
  }

  Result<std::string> unprotect(std::string_view stored) override {
    auto blob = base64Decode(stored);
    if (!blob) return fail("not a protected value");
    MutexLock g(mu_);
    auto key = loadKey(false);
    if (!key) return std::unexpected(key.error());
    return unseal(**key, std::move(*blob));
  }

 private:
  // The key, read from its file at first use (and made when `create`).
  Result<const Key*> loadKey(bool create) BW_REQUIRES(mu_) {
    // The pointer leads into key_, so callers use it while they still hold mu_. Failures are not
    // remembered: the next call tries the file again.
    if (key_) return &*key_;
    if (keyFile_.empty()) return fail("no place for the secret key: HOME is not set");
    auto read = readKey(keyFile_);
    if (!read) return std::unexpected(read.error());
    if (*read) {
      key_ = **read;
    } else if (create) {
      auto made = createKey(keyFile_);
      if (!made) return std::unexpected(made.error());
      key_ = *made;
    } else {
      return failf("no secret key at {}", keyFile_.string());
    }
    return &*key_;
  }

  const fs::path keyFile_;
  Mutex mu_;
  std::optional<Key> key_ BW_GUARDED_BY(mu_);  // unset until first read or made
};

}  // namespace

std::unique_ptr<SecretBox> makeSecretBox(std::filesystem::path keyFile) {
  if (keyFile.empty()) keyFile = defaultKeyFile();
  return std::make_unique<PosixSecretBox>(std::move(keyFile));
}

}  // namespace bw::desktop
