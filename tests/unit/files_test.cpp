/*
 * Exercises the helpers that save, copy and read files, on a real file system in temporary
 * folders. Writers are checked for replacing a target whole or not at all: after each failure the
 * tests look for the old content and for leftover temporaries. Two tests fork a child process, one
 * to make a write fail and one to kill a writer midway. The rest checks that links, folders and
 * pipes are refused as sources, and that what the program creates is open to its owner alone.
 */
#include "core/files.hpp"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/regular_file.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// Sorted because a directory iterator gives names in no fixed order. Comparing the full list shows
// a leftover temporary whatever it is called.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, SaveJsonWritesIndentedJsonWithoutTrailingNewline) {
  TempDir dir;
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({"x"});
  ASSERT_TRUE(saveJSON(dir / "v.json", value));
  // Keys keep the order they were set in, b before a, and are not sorted.
  EXPECT_EQ(readText(dir / "v.json"), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"v.json"});
}

TEST(Files, SaveJsonReplacesAnExistingFile) {
  TempDir dir;
  // Writing over the old bytes in place would leave a tail of this longer text behind the new
  // value.
  writeText(dir / "v.json", "old content that is longer than the new one");
  ASSERT_TRUE(saveJSON(dir / "v.json", Json(5)));
  EXPECT_EQ(readText(dir / "v.json"), "5");
}

TEST(Files, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // A child process with a tiny file-size limit stands in for a full disk.
  TempDir dir;
  writeText(dir / "v.json", "\"old\"");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills a process that exceeds its file size limit. Ignored, it lets
    // the write fail with an error that saveJSON can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes, against 1002 for the saved text of 1000 letters and two quotes.
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = saveJSON(dir / "v.json", Json(std::string(1000, 'x')));
    // The exit status carries the verdict to the parent. _exit skips destructors and exit
    // handlers, so the child does not remove the folder the parent still checks.
    _exit(!saved && saved.error().text.find("write") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so this comes before reading it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText(dir / "v.json"), "\"old\"");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"v.json"});
}

TEST(Files, SaveIntoAMissingFolderFailsCleanly) {
  TempDir dir;
  auto saved = saveJSON(dir / "missing" / "v.json", Json(1));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find("No such file"), std::string::npos) << saved.error().text;
}

TEST(Files, AKilledWriterNeverLeavesAHalfWrittenFile) {
  // Kill a process that rewrites the file in a loop at random moments; the
  // file must always parse as one of the versions it wrote.
  TempDir dir;
  const fs::path target = dir / "v.json";
  // Gives the target a complete version before the first child starts, in case that one is killed
  // before its first save.
  ASSERT_TRUE(saveJSON(target, Json::array({0, std::string(5000, 'a')})));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The string grows with the version, 5003 letters for version 3, so a file mixed from two
      // versions would show a length that does not fit its number.
      for (int i = 1;; ++i) (void)saveJSON(target, Json::array({i, std::string(5000 + i, 'a')}));
    }
    // From 1 ms in the first round to 14.3 ms in the last, so the kill lands at different points
    // of the loop.
    usleep(1000 + 700 * round);
    kill(pid, SIGKILL);
    // Waits until the child is gone, so nothing writes while the file is read.
    waitpid(pid, nullptr, 0);
    auto parsed = parseJson(readText(target));
    ASSERT_TRUE(parsed) << "round " << round;
    int version = (*parsed)[0].get<int>();
    EXPECT_EQ((*parsed)[1].get<std::string>().size(), static_cast<std::size_t>(5000 + version));
  }
}

TEST(Files, CopyFileCopiesThroughATemporary) {
  TempDir dir;
  std::string payload(200000, '\0');
  // Steps of 7 run through all 256 byte values before repeating, zero and line breaks included, so
  // a copy that treats the data as text would be noticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  writeText(dir / "a.bin", payload);
  ASSERT_TRUE(copyFile(dir / "a.bin", dir / "b.bin"));
  EXPECT_EQ(readText(dir / "b.bin"), payload);
  EXPECT_FALSE(fs::exists(dir / "b.bin.tmp"));
}

TEST(Files, ATargetThatCannotBeReplacedKeepsNoTemporary) {
  // A folder with something in it cannot be renamed over.
  TempDir dir;
  fs::create_directories(dir / "v.json" / "inside");
  auto saved = saveJSON(dir / "v.json", Json(1));
  ASSERT_FALSE(saved);
  // The temporary could be written; it is the last step that fails, and the error names it.
  EXPECT_NE(saved.error().text.find("rename"), std::string::npos) << saved.error().text;
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"v.json"});
}

TEST(Files, CopyOntoATargetThatCannotBeReplacedKeepsNoTemporary) {
  TempDir dir;
  writeText(dir / "a.bin", "payload");
  fs::create_directories(dir / "b.bin" / "inside");
  auto copied = copyFile(dir / "a.bin", dir / "b.bin");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().text.find("rename"), std::string::npos) << copied.error().text;
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST(Files, CopyFileReportsAMissingSource) {
  TempDir dir;
  auto copied = copyFile(dir / "nope", dir / "b.bin");
  ASSERT_FALSE(copied);
  EXPECT_FALSE(fs::exists(dir / "b.bin"));
  EXPECT_FALSE(fs::exists(dir / "b.bin.tmp"));
}

TEST(Files, ReadFileIfExistsTellsMissingFromUnreadable) {
  TempDir dir;
  auto missing = readFileIfExists(dir / "none");
  // Two layers: the outer result says whether the look succeeded, the inner optional whether there
  // was a file. A missing file is a success with nothing in it.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(readFileIfExists(dir.path()));  // a folder cannot be read as a file
  writeText(dir / "x", "abc");
  EXPECT_EQ(readFileIfExists(dir / "x")->value(), "abc");
}

TEST(Files, OnlyARegularFileItselfIsReadOrCopied) {
  TempDir dir;
  writeText(dir / "secret.json", R"({"password":"pw"})");
  // Points to a readable regular file and is still refused, since the name itself is a link.
  fs::create_symlink(dir / "secret.json", dir / "link.png");
  fs::create_symlink(dir.path(), dir / "folderlink.png");
  fs::create_directory(dir / "folder.png");
  test::makeFifo(dir / "pipe.png");
  for (const char* name : {"link.png", "folderlink.png", "folder.png", "pipe.png"}) {
    SCOPED_TRACE(name);
    // A FIFO without a writer would hold any of these for good.
    auto opened = RegularFile::open(dir / name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text,
              fmt::format("open {}: not a regular file", (dir / name).string()));
    auto head = readFileHead(dir / name, 512);
    ASSERT_FALSE(head);
    // Both ways in give the same message, so the kind of file is checked alike for each.
    EXPECT_EQ(head.error().text, opened.error().text);
    EXPECT_FALSE(copyFile(dir / name, dir / "copy.png"));
    EXPECT_FALSE(fs::exists(dir / "copy.png"));
    EXPECT_FALSE(fs::exists(dir / "copy.png.tmp"));
  }

  auto file = RegularFile::open(dir / "secret.json");
  ASSERT_TRUE(file) << file.error().text;
  // The text is 17 bytes long. The name starts at offset 2, after the brace and the quote, and 8
  // bytes from there read "password".
  EXPECT_EQ(file->size(), 17);
  EXPECT_GT(file->modified(), 0);
  char piece[8];
  EXPECT_EQ(file->readAt(2, piece, sizeof piece).value(), 8u);
  EXPECT_EQ(std::string_view(piece, 8), "password");
  // Reading at the very end is no error; it yields 0 bytes.
  EXPECT_EQ(file->readAt(17, piece, sizeof piece).value(), 0u);
  EXPECT_EQ(readFileHead(dir / "secret.json", 5).value(), R"({"pas)");
}

TEST(Files, WhatTheProgramMakesIsPrivateToTheUser) {
  // This mask alone would leave new files at 0644 and folders at 0755, so the stricter modes below
  // must come from the helpers.
  test::UmaskGuard umask(022);
  TempDir dir;
  writeText(dir / "source.png", "png");
  ASSERT_TRUE(saveJSON(dir / "saved.json", Json(1)));
  ASSERT_TRUE(writeFileInPlace(dir / "lang.txt", "en"));
  ASSERT_TRUE(copyFile(dir / "source.png", dir / "copied.png"));
  ASSERT_TRUE(createPrivateFile(dir / "session.db"));
  ASSERT_TRUE(createPrivateFolder(dir / "new" / "folder"));
  fs::create_directory(dir / "old");
  ASSERT_TRUE(createPrivateFolder(dir / "old"));  // one that was there already
  struct Case {
    const char* name;
    unsigned mode;
  } cases[] = {{"saved.json", 0600}, {"lang.txt", 0600},   {"copied.png", 0600},
               {"session.db", 0600}, {"new/folder", 0700}, {"old", 0700}};
  for (const auto& c : cases) EXPECT_EQ(test::modeOf(dir / c.name), c.mode) << c.name;

  // The session database stays as it was when it exists.
  writeText(dir / "session.db", "SQLite format 3");
  ASSERT_TRUE(createPrivateFile(dir / "session.db"));
  EXPECT_EQ(readText(dir / "session.db"), "SQLite format 3");
}

TEST(Files, MakeTreePrivateTightensWhatWasMadeBefore) {
  test::UmaskGuard umask(022);
  TempDir dir;
  TempDir outside;
  const fs::path data = dir / "data";
  fs::create_directories(data / "media" / "deep");
  writeText(data / "wa-one.db", "db");
  writeText(data / "wa-one.db-wal", "wal");
  writeText(data / "media" / "deep" / "clip.mp4", "mp4");
  writeText(outside / "elsewhere.txt", "not ours");
  // Makes the clip executable for its owner; removing the rights of group and others turns 0750
  // into 0700, where a fixed 0600 would lose that bit.
  fs::permissions(data / "media" / "deep" / "clip.mp4", fs::perms(0750));
  // If the walk followed this link, the file outside the tree would drop from 0644 to 0600.
  fs::create_symlink(outside / "elsewhere.txt", data / "link.txt");
  makeTreePrivate(data);
  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {data, 0700},
      {data / "wa-one.db", 0600},
      {data / "wa-one.db-wal", 0600},
      {data / "media", 0700},
      {data / "media" / "deep", 0700},
      {data / "media" / "deep" / "clip.mp4", 0700},  // the owner's own bits stay
      {outside / "elsewhere.txt", 0644},             // a link is passed over
  };
  for (const auto& c : cases) EXPECT_EQ(test::modeOf(c.path), c.mode) << c.path;
}

}  // namespace
}  // namespace bw
