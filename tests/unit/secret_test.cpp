/*
 * Checks the box made by makeSecretBox: what protect stores must come back through unprotect, and
 * text that was altered or made under another key must be refused. The fixture gives each test its
 * own TempDir and a box with its key path inside it. Several tests look at the real key file, so
 * its size, mode bits and location are part of the contract. The default-path test changes process
 * environment variables and restores them through a guard.
 */
#include "desktop/secret.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw::desktop {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with values such as 0600. If
// stat fails, the zeroed struct makes this return 0 after the recorded failure.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class SecretBoxTest : public ::testing::Test {
 protected:
  // Members are built in this order and each needs the one before it. Destruction runs in reverse,
  // so the box goes before its folder.
  test::TempDir dir;
  fs::path keyFile = dir / "config" / "brasswick" / "secret.key";
  std::unique_ptr<SecretBox> box = makeSecretBox(keyFile);
};

TEST_F(SecretBoxTest, RoundTripsAndNeverShowsThePlainText) {
  for (const std::string& plain : std::vector<std::string>{
           "sk-proj-0123456789abcdef", "", "密钥 with spaces\n", std::string(5000, 'k')}) {
    auto stored = box->protect(plain);
    ASSERT_TRUE(stored) << stored.error().text;
    // An empty string is found at position 0 of any text, so this check could not pass for it.
    if (plain.size() > 4) {
      EXPECT_EQ(stored->find(plain), std::string::npos);
    }
    EXPECT_EQ(stored->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << *stored;
    auto back = box->unprotect(*stored);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(SecretBoxTest, SameSecretProtectsDifferentlyEachTime) {
  auto a = box->protect("sk-same");
  auto b = box->protect("sk-same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(SecretBoxTest, KeyFileIsPrivateAndServesTheNextStart) {
  // This protect call creates the key file that the size and mode checks read.
  auto stored = box->protect("sk-persist");
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(keyFile.parent_path()), 0700u);

  // Someone loosened the file: the next start still reads it and tightens it again.
  fs::permissions(keyFile, fs::perms(0644));
  auto next = makeSecretBox(keyFile);
  auto back = next->unprotect(*stored);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, "sk-persist");
  EXPECT_EQ(modeOf(keyFile), 0600u);
}

TEST_F(SecretBoxTest, RefusesWhatItDidNotProtect) {
  auto stored = box->protect("sk-original");
  ASSERT_TRUE(stored);
  std::string flipped = *stored;
  // Turns 'A' into 'B' and anything else into 'A', so the character really changes and stays
  // within the base64 alphabet.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';

  auto otherUser = makeSecretBox(dir / "other" / "secret.key");
  // Gives the second box a key of its own, so the last case fails on a wrong key and not on a
  // missing one.
  ASSERT_TRUE(otherUser->protect("make my own key"));

  struct Case {
    const char* name;
    SecretBox& box;
    std::string stored;
  };
  for (const Case& c : {
           Case{"a plain key", *box, "sk-plain-key-from-an-old-file"},
           Case{"empty text", *box, ""},
           Case{"base64 that is too short", *box, "AQIDBA=="},
           Case{"a changed value", *box, flipped},
           Case{"padding inside", *box, stored->substr(0, 4) + "=" + stored->substr(5)},
           Case{"another key", *otherUser, *stored},
       }) {
    auto back = c.box.unprotect(c.stored);
    EXPECT_FALSE(back) << c.name << " gave " << *back;
  }
}

TEST_F(SecretBoxTest, UnprotectWithoutAKeyFailsAndMakesNoKey) {
  EXPECT_FALSE(box->unprotect("AUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"));
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST_F(SecretBoxTest, DamagedKeyFileIsReportedNotReplaced) {
  fs::create_directories(keyFile.parent_path());
  test::writeText(keyFile, "short");
  auto stored = box->protect("sk-x");
  EXPECT_FALSE(stored);
  EXPECT_EQ(test::readText(keyFile), "short");
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // An empty optional means the variable was unset, which differs from set to empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(SecretBoxTest, DefaultKeyLivesInTheUsersConfigFolder) {
  // The guards come before the first change, so even an early return from ASSERT_TRUE restores
  // both variables.
  EnvGuard xdg("XDG_CONFIG_HOME");
  EnvGuard home("HOME");

  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ASSERT_TRUE(makeSecretBox()->protect("sk-1"));
  EXPECT_TRUE(fs::exists(dir / "xdg" / "brasswick" / "secret.key"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ASSERT_TRUE(makeSecretBox()->protect("sk-2"));
  EXPECT_TRUE(fs::exists(dir / "home" / ".config" / "brasswick" / "secret.key"));
}

}  // namespace
}  // namespace bw::desktop
