// The Windows platform layer against the real system (run under Wine in CI):
// the registry, autostart, the instance lock, data protection, files under
// paths with spaces and Chinese characters, child processes and their
// arguments, hashing and the built-in icon images.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/regular_file.hpp"
#include "core/tokens.hpp"
#include "desktop/autostart.hpp"
#include "desktop/child_process.hpp"
#include "desktop/process.hpp"
#include "desktop/secret.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/windows/app_icon.hpp"
#include "desktop/windows/spawn.hpp"
#include "winx/instance.hpp"
#include "winx/registry.hpp"
#include "winx/text.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;

// A registry key of its own under HKEY_CURRENT_USER\Software, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture object and so its own random key, which is why the first read
  // in a test can count on the key being missing.
  const std::string key = "Software\\BrasswickTest\\" + randToken(6);
  void TearDown() override {
    winx::RegDeleteKey(key);
    winx::RegDeleteKey("Software\\BrasswickTest");
  }
};

// A missing key and a missing value both read as nullopt, while a stored empty text reads as "",
// so a caller can tell "not set" from "set to nothing".
TEST_F(RegistryTest, TextsRoundTripAndMissingOnesAreNotFound) {
  EXPECT_EQ(winx::RegGetString(key, "v"), std::nullopt) << "missing key";
  ASSERT_TRUE(winx::RegSetString(key, "v", "C:\\程序 目录\\a.exe /background"));
  EXPECT_EQ(winx::RegGetString(key, "v"), "C:\\程序 目录\\a.exe /background");
  EXPECT_EQ(winx::RegGetString(key, "other"), std::nullopt) << "missing value";
  ASSERT_TRUE(winx::RegSetString(key, "empty", ""));
  EXPECT_EQ(winx::RegGetString(key, "empty"), "") << "an empty value is found";
  ASSERT_TRUE(winx::RegSetDword(key, "n", 7));

  winx::RegDeleteValue(key, "v");
  EXPECT_EQ(winx::RegGetString(key, "v"), std::nullopt);
  winx::RegDeleteValue(key, "v");  // missing: nothing happens
  winx::RegDeleteValue(key + "\\none", "v");
}

TEST_F(RegistryTest, LongValuesAndZeroCharactersAreRefused) {
  ASSERT_TRUE(winx::RegSetString(key, "long", std::string(600, 'x')));
  // The write succeeds and only the read gives up: an overlong value comes back as not found,
  // never as a cut-off text.
  EXPECT_EQ(winx::RegGetString(key, "long"), std::nullopt) << "longer than the read buffer";
  // The explicit length 3 is needed, since a string built from the bare literal would stop at the
  // zero character and hold just "a".
  auto zero = winx::RegSetString(key, "z", std::string("a\0b", 3));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().text.starts_with("写注册表失败 ")) << zero.error().text;
}

// This works on the real Run key of the current user. The checks between on and off are EXPECT, so
// a failed comparison still reaches the switch-off and leaves no entry behind.
TEST(Autostart, RunValueHoldsTheQuotedProgramAndBackgroundSwitch) {
  constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  ASSERT_TRUE(desktop::autostartSet(true));
  EXPECT_TRUE(desktop::autostartEnabled());
  EXPECT_EQ(winx::RegGetString(kRun, "BRWK"),
            "\"" + winx::narrow(program->native()) + "\" /background");
  ASSERT_TRUE(desktop::autostartSet(false));
  EXPECT_FALSE(desktop::autostartEnabled());
  EXPECT_TRUE(desktop::autostartSet(false)) << "off when already off is no error";
}

// Both calls come from one process and the first result is dropped at once, yet the second must
// fail: the lock has to outlive the value AcquireMutex returns.
TEST(InstanceLock, OnlyTheFirstTakerHoldsIt) {
  std::string name = "Local\\BRWK-Test-" + randToken(6);
  EXPECT_TRUE(winx::AcquireMutex(name));
  EXPECT_FALSE(winx::AcquireMutex(name));
  EXPECT_EQ(winx::FindWindow("BRWKNoSuchWindowClass"), 0u);
}

// A restarted start retries while the old instance ends; a try that failed
// must not keep the mutex alive, or the lock never comes free.
TEST(InstanceLock, AFailedTakeLeavesTheLockFreeOnceTheHolderLetsGo) {
  std::string name = "Local\\BRWK-Test-" + randToken(6);
  std::wstring wide = winx::widen(name).value();
  HANDLE holder = CreateMutexW(nullptr, FALSE, wide.c_str());
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(winx::AcquireMutex(name));
  CloseHandle(holder);
  HANDLE left = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
  EXPECT_EQ(left, nullptr) << "the failed taker still holds a handle";
  if (left != nullptr) CloseHandle(left);
  EXPECT_TRUE(winx::AcquireMutex(name));
}

// With the lock held elsewhere and no tray window, a second start looks 20
// times and ends by itself: no message box waits for a click.
TEST(InstanceLock, HandOverWithoutATrayWindowEndsAfterItsLooks) {
  RealClock clock;
  auto instance = desktop::makeSingleInstance();
  auto started = clock.steadyNow();
  EXPECT_FALSE(instance->handOver(clock));
  auto took = clock.steadyNow() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SecretBox, DataProtectionRoundTrips) {
  auto box = desktop::makeSecretBox();
  for (std::string plain : {"sk-abc123", "密钥 with spaces", ""}) {
    auto stored = box->protect(plain);
    ASSERT_TRUE(stored) << stored.error().text;
    // The stored form must not contain the plain text. An empty text would be found at position 0
    // of any string, so a control character is searched for in its place.
    EXPECT_EQ(stored->find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_TRUE(box->looksProtected(*stored));
    auto back = box->unprotect(*stored);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
  }
  // The empty text is refused here although protect accepts it above, so the protected form of ""
  // must itself be non-empty.
  for (std::string_view other : {"sk-plain-key", "", "QUJD", "not base64!"}) {
    EXPECT_FALSE(box->looksProtected(other)) << other;
    EXPECT_FALSE(box->unprotect(other)) << other;
  }
}

// A temporary folder whose path has a space and Chinese characters.
class FilesTest : public ::testing::Test {
 protected:
  // Wide literals keep the Chinese characters independent of the system's ANSI code page.
  fs::path dir =
      fs::temp_directory_path() / fs::path(L"布拉斯 测试 " + winx::widen(randToken(6)).value());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(FilesTest, WritesReplacesCopiesAndReadsUnderNonAsciiPaths) {
  fs::path file = dir / fs::path(L"配置 文件.json");
  ASSERT_TRUE(writeFileAtomic(file, "first"));
  ASSERT_TRUE(writeFileAtomic(file, "second"));
  EXPECT_EQ(readFile(file).value_or(""), "second");
  fs::path copy = dir / fs::path(L"副本.json");
  ASSERT_TRUE(copyFile(file, copy));
  EXPECT_EQ(readFile(copy).value_or(""), "second");
  ASSERT_TRUE(writeFileInPlace(copy, "third"));
  EXPECT_EQ(readFileHead(copy, 3).value_or(""), "thi");
  // The result has two layers: the outer one says the read went without error, the inner one is
  // empty because there is no file. readFile treats the same path as a failure.
  auto missing = readFileIfExists(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(readFile(dir / "none.json"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u) << "no temporary file is left behind";
}

TEST_F(FilesTest, OnlyARegularFileIsOpenedAndTheDataFolderIsMade) {
  fs::path file = dir / fs::path(L"截图 一.png");
  ASSERT_TRUE(writeFileAtomic(file, "png bytes"));
  auto opened = RegularFile::open(file);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->size(), 9);
  EXPECT_GT(opened->modified(), 1'600'000'000);
  char piece[5];
  EXPECT_EQ(opened->readAt(4, piece, sizeof piece).value_or(0), 5u);
  EXPECT_EQ(std::string_view(piece, 5), "bytes");
  EXPECT_EQ(opened->readAt(9, piece, sizeof piece).value_or(1), 0u);

  fs::create_directory(dir / "folder.png");
  EXPECT_FALSE(RegularFile::open(dir / "folder.png"));
  EXPECT_FALSE(copyFile(dir / "folder.png", dir / "copy.png"));
  EXPECT_FALSE(fs::exists(dir / "copy.png"));

  ASSERT_TRUE(createPrivateFolder(dir / fs::path(L"数据") / "media"));
  EXPECT_TRUE(fs::is_directory(dir / fs::path(L"数据") / "media"));
  ASSERT_TRUE(createPrivateFile(dir / "wa-one.db"));
  ASSERT_TRUE(createPrivateFile(dir / "wa-one.db"));  // stays as it is
  EXPECT_EQ(fs::file_size(dir / "wa-one.db"), 0u);
}

TEST(CommandLine, QuotesSoThatTheChildReadsTheSameArguments) {
  struct Case {
    std::wstring_view arg;
    std::wstring_view quoted;
  };
  // Backslashes matter only before a quote, where they double: two of them and a quote become 2 *
  // 2 + 1 = 5 backslashes and the quote. A trailing one doubles too, or it would escape the
  // closing quote. An empty argument needs "" or it would vanish.
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"two words", L"\"two words\""},
      {L"", L"\"\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"C:\\no\\space", L"C:\\no\\space"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::quoteArgument(c.arg), c.quoted);
}

TEST(ChildProcess, ArgumentsWithSpacesQuotesAndChineseArriveWhole) {
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  const std::vector<std::string> args{"--echo-args", "two words", "say \"hi\"",
                                      "end\\",       "中文 参数", ""};
  auto child =
      desktop::startChild(winx::narrow(program->native()), args, fs::temp_directory_path());
  ASSERT_TRUE(child) << child.error().text;
  std::string out;
  // One read may return just part of the output; an empty part marks the end.
  for (std::string part; !(part = (*child)->read()).empty();) out += part;
  std::string expected;
  // Starts at 1 because the child takes args[0] as its switch and echoes what follows.
  for (std::size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
  EXPECT_EQ(out, expected);
}

TEST(ChildProcess, InputReachesTheChildAndItsEndIsSeen) {
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  auto child = desktop::startChild(winx::narrow(program->native()), {"--echo-input"}, {});
  ASSERT_TRUE(child) << child.error().text;
  // The child's fread waits for 4096 bytes or the end of input, so these 6 bytes come back only
  // once the input is closed; without that the read loop below would hang.
  ASSERT_TRUE((*child)->write("hello\n"));
  (*child)->closeInput();
  std::string out;
  for (std::string part; !(part = (*child)->read()).empty();) out += part;
  EXPECT_EQ(out, "hello\n");
  // Output can end shortly before the process does, hence up to 100 * 20 ms = 2 s of polling. The
  // "!" tests whether there is an exit code, so code 0 also ends the wait.
  for (int i = 0; i < 100 && !(*child)->exited(); ++i) Sleep(20);
  EXPECT_EQ((*child)->exited(), 0);
}

TEST(ChildProcess, KillEndsAChildThatWaitsAndMissingProgramsFail) {
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  auto child = desktop::startChild(winx::narrow(program->native()), {"--echo-input"}, {});
  ASSERT_TRUE(child);
  // No race here: the input is still open, so the child is blocked reading it.
  EXPECT_EQ((*child)->exited(), std::nullopt);
  (*child)->kill();
  EXPECT_EQ((*child)->read(), "");
  EXPECT_FALSE(desktop::startChild("brasswick-no-such-program", {}, {}));
  EXPECT_EQ(desktop::findOnPath("brasswick-no-such-program"), std::nullopt);
  // The name has no extension, so the lookup must find cmd.exe by itself.
  EXPECT_TRUE(desktop::findOnPath("cmd"));
}

TEST(ChildProcess, AChildThatReadsNothingTakesAMebibyteAndKillingItEndsAWriteThatWaits) {
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  auto child = desktop::startChild(winx::narrow(program->native()), {"--read-nothing"}, {});
  ASSERT_TRUE(child) << child.error().text;
  std::atomic<bool> batchWritten = false;
  Result<void> next;
  std::thread writer([&] {
    batchWritten = (*child)->write(std::string(1 << 20, 'x')).has_value();
    next = (*child)->write(std::string(1 << 20, 'y'));
  });
  for (int i = 0; i < 250 && !batchWritten; ++i) Sleep(20);
  EXPECT_TRUE(batchWritten);
  // The next mebibyte waits for the child to read; kill takes nothing it holds.
  (*child)->kill();
  writer.join();
  EXPECT_FALSE(next.has_value());
}

TEST(Crypto, Sha256AndRandomBytes) {
  Sha256Digest d = sha256("abc");
  // First and last byte of the well-known digest of "abc".
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(sha256("")[0], 0xe3);
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
}

TEST(AppIcon, ImagesArePngsOfTheAskedSize) {
  for (int size : {32, 256}) {
    auto png = desktop::appIconImage(size);
    // The signature takes 8 bytes, the chunk length and type 4 each, so the width is at 16 to 19.
    // For 256 those bytes are 0, 0, 1, 0. ASSERT stops the test before a short image is indexed.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png[1], 'P');
    // The width, big-endian, in the header chunk.
    int width = (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
    EXPECT_EQ(width, size);
  }
}

}  // namespace
}  // namespace bw

// The test program is also the child of the child-process tests: "--echo-args"
// writes each further argument as "[arg]" on a line, "--echo-input" copies its
// input to its output, "--read-nothing" waits half a minute without reading
// its input. For the smoke test, "--post-quit" posts the quit message
// to the running program's tray window, as the installer does (exit code 1
// when there is none).
int main(int argc, char** argv) {
  // Bytes as they are, without the C runtime's line-end translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  int wideCount = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  if (wideCount >= 2 && std::wstring_view(wide[1]) == L"--echo-args") {
    std::string out;
    for (int i = 2; i < wideCount; ++i) out += "[" + bw::winx::narrow(wide[i]) + "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (wideCount >= 2 && std::wstring_view(wide[1]) == L"--echo-input") {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
      std::fwrite(buffer, 1, n, stdout);
    return 0;
  }
  if (wideCount >= 2 && std::wstring_view(wide[1]) == L"--read-nothing") {
    Sleep(30000);
    return 0;
  }
  if (wideCount >= 2 && std::wstring_view(wide[1]) == L"--post-quit") {
    auto tray = reinterpret_cast<HWND>(bw::winx::FindWindow("BRWKTrayWnd"));
    return tray != nullptr && PostMessageW(tray, WM_APP + 3, 0, 0) ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
