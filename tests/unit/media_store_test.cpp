/*
 * Drives a media store on a temporary folder, with a clock that is set by hand and a fixed zone,
 * so that dated names and file ages come out the same on every run. Uploads are saved under an id
 * made of the local time, eight more characters and an extension chosen by type; the id is later
 * resolved to a path, turned into a document name, or removed by the cleaner once it is too old.
 * Files under "lib/" resolve through their own folder and are not cleaned. The tests compare exact
 * error texts.
 */
#include "content/media_store.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/media_names.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::March;

constexpr std::string_view kBadType = "只支持 PNG、JPG 图片和 MP4、WebM 视频";
constexpr std::string_view kEmpty = "文件是空的";
constexpr std::string_view kInvalid = "附件编号无效";
constexpr std::string_view kGone = "附件不存在或已过期，请重新截屏 / 录屏";

// 2024-03-05 09:07:03 at UTC+8.
const SysTime kStart = std::chrono::sys_days(2024y / March / 5) + 1h + 7min + 3s;

class MediaStoreTest : public ::testing::Test {
 protected:
  // A file in the media folder last modified `age` before the clock's now.
  fs::path mediaFile(const std::string& name, Duration age) {
    // The store does not create its folder when it is constructed, so a test that places files
    // itself has to do so.
    fs::create_directories(store.mediaDir());
    fs::path path = store.mediaDir() / name;
    test::writeText(path, "x");
    // The age is measured from the manual clock, not from real time, and from_sys converts it to
    // the clock that file times use.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(clock.now() - age));
    return path;
  }

  test::TzGuard tz{"CST-8"};
  // The store takes its folder and clock from the two members above it, so they must stay declared
  // before it.
  test::TempDir dir;
  ManualClock clock{kStart};
  MediaStore store{dir.path(), clock};
};

TEST_F(MediaStoreTest, SavesUploadsUnderDatedIdsByType) {
  // The type is cut at the first semicolon and trimmed, so both WebM rows with parameters count as
  // video/webm.
  struct Case {
    std::string_view type, ext;
  } cases[] = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"video/mp4", ".mp4"},
      {"video/webm;codecs=vp9", ".webm"},
      {" video/webm ; codecs=\"vp8, opus\"", ".webm"},
  };
  for (const auto& c : cases) {
    auto id = store.saveMedia(c.type, "bytes of the file");
    ASSERT_TRUE(id) << c.type << ": " << id.error().text;
    EXPECT_TRUE(id->starts_with("20240305-090703-")) << *id;
    // The stamp is 16 characters and the id adds 8, so a PNG name has 28 characters and a WebM
    // name 29.
    EXPECT_EQ(id->size(), std::string_view("20240305-090703-").size() + 8 + c.ext.size()) << *id;
    EXPECT_TRUE(id->ends_with(c.ext)) << *id;
    EXPECT_TRUE(isMediaFileName(*id)) << *id;
    EXPECT_EQ(test::readText(store.mediaDir() / *id), "bytes of the file");
  }
}

TEST_F(MediaStoreTest, RefusesOtherTypesAndEmptyFiles) {
  struct Case {
    std::string_view type, bytes, error;
  } cases[] = {
      {"image/gif", "x", kBadType},   {"IMAGE/PNG", "x", kBadType},  // types compare exactly
      {"image/png-x", "x", kBadType}, {"", "x", kBadType},
      {"image/gif", "", kBadType},  // the type is checked first
      {"image/png", "", kEmpty},      {"video/webm;codecs=vp9", "", kEmpty},
  };
  for (const auto& c : cases) {
    auto id = store.saveMedia(c.type, c.bytes);
    ASSERT_FALSE(id) << c.type;
    EXPECT_EQ(id.error().text, c.error) << c.type;
  }
  // Every refusal comes before the folder is created, so a rejected upload leaves nothing on disk.
  EXPECT_FALSE(fs::exists(store.mediaDir()));
}

TEST_F(MediaStoreTest, GivesUploadsOfOneSecondDifferentIds) {
  std::set<std::string> ids;
  // The clock stands still, so all twenty ids share one stamp and can differ only in the eight
  // characters after it.
  for (int i = 0; i < 20; ++i) ids.insert(*store.saveMedia("image/png", "x"));
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(MediaStoreTest, ReportsWhyTheFolderCannotBeMade) {
  // A regular file already holds the name of the media folder, so creating the folder must fail,
  // and the error has to name that step.
  test::writeText(dir / "media", "a file where the folder belongs");
  auto id = store.saveMedia("image/png", "x");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text.starts_with("mkdir ")) << id.error().text;
}

TEST_F(MediaStoreTest, ResolvesReferencesOnlyInsideItsFolders) {
  const std::string forty(40, 'a');
  mediaFile("abcdefgh.png", 0s);
  mediaFile(forty + ".mp4", 0s);
  fs::create_directories(store.libraryDir());
  test::writeText(store.libraryDir() / "kept1234.webm", "x");
  // This file really exists one level above the media folder. "../outside1.png" would therefore
  // reach it if the path were simply joined, and the expected error shows that the form of the
  // reference is refused before any lookup.
  test::writeText(dir / "outside1.png", "x");

  struct Case {
    std::string ref;
    std::optional<fs::path> path;  // nullopt: an error
    std::string_view error;
  } cases[] = {
      {"abcdefgh.png", store.mediaDir() / "abcdefgh.png", ""},
      {forty + ".mp4", store.mediaDir() / (forty + ".mp4"), ""},
      {"lib/kept1234.webm", store.libraryDir() / "kept1234.webm", ""},
      {"kept1234.webm", std::nullopt, kGone},  // library files only by "lib/"
      {"lib/abcdefgh.png", std::nullopt, kGone},
      {"missing1.jpg", std::nullopt, kGone},
      {"abcdefg.png", std::nullopt, kInvalid},  // seven characters
      {"../outside1.png", std::nullopt, kInvalid},
      {"lib/../outside1.png", std::nullopt, kInvalid},
      {"lib/../media/abcdefgh.png", std::nullopt, kInvalid},
      {"media/abcdefgh.png", std::nullopt, kInvalid},
      {"/etc/passwd", std::nullopt, kInvalid},
      {"", std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    auto path = store.mediaPath(c.ref);
    // An empty path marks a row that must fail, and only then is the error text compared.
    if (c.path) {
      ASSERT_TRUE(path) << c.ref << ": " << path.error().text;
      EXPECT_EQ(*path, *c.path) << c.ref;
    } else {
      ASSERT_FALSE(path) << c.ref;
      EXPECT_EQ(path.error().text, c.error) << c.ref;
    }
  }
}

TEST_F(MediaStoreTest, NamesDocumentsAfterTheirTitles) {
  const std::string seventy(70, 'x');
  std::string chinese;
  // 61 characters of three bytes each in UTF-8. The limit is 60 characters, not bytes, so the
  // expected name keeps 180 bytes and no character is cut in half.
  for (int i = 0; i < 61; ++i) chinese += "字";
  // Characters not allowed in file names are dropped, together with tabs and newlines, and the
  // rest is trimmed. If nothing remains, the name is built from the kind of media and the clock's
  // time, even for "lib/abcdefgh.jpg", which carries no stamp. A reference gives an extension only
  // if a dot follows its last slash or backslash, so "a.b/c" adds none.
  struct Case {
    std::string ref, title, name;
  } cases[] = {
      {"20240305-090703-abcdefgh.mp4", "", "录屏-20240305-0907.mp4"},
      {"lib/20240305-090703-abcdefgh.webm", "", "录屏-20240305-0907.webm"},
      {"20240305-090703-abcdefgh.png", "", "截图-20240305-0907.png"},
      {"lib/abcdefgh.jpg", "  \t ", "截图-20240305-0907.jpg"},
      {"abcdefgh.mp4", "a/b:c", "abc.mp4"},
      {"abcdefgh.mp4", "\\/:*?\"<>|", "录屏-20240305-0907.mp4"},
      {"abcdefgh.png", "line\none\ttab\x7f", "lineonetab\x7f.png"},
      {"abcdefgh.png", "  周报 第1期  ", "周报 第1期.png"},
      {"abcdefgh.mp4", seventy, std::string(60, 'x') + ".mp4"},
      {"abcdefgh.mp4", chinese, chinese.substr(0, 60 * 3) + ".mp4"},
      {"noextension", "t", "t"},
      {"a.b/c", "t", "t"},
      {"a.b\\c", "t", "t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.fileName(c.ref, c.title), c.name) << c.ref << " / " << c.title;
  }
}

TEST_F(MediaStoreTest, CleanerRemovesOnlyExpiredMediaFiles) {
  // Two conditions must both hold for removal: the name has the form of a media file and the age
  // is over seven days. The last three rows are old enough but fail on the name.
  struct Case {
    std::string name;
    Duration age;
    bool kept;
  } cases[] = {
      {"old00001.png", 7 * 24h + 1min, false},
      {"old00002.webm", 30 * 24h, false},
      {"young001.mp4", 6 * 24h, true},
      {"edge0001.jpg", 7 * 24h, true},  // exactly 7 days is not more than 7 days
      {"notes.txt", 30 * 24h, true},
      {"abcdefgh.gif", 30 * 24h, true},
      {"abcdefgh.png.123456.tmp", 30 * 24h, true},
  };
  for (const auto& c : cases) mediaFile(c.name, c.age);
  // A folder whose name and age both qualify for removal; it has to stay because it is not a
  // regular file.
  fs::create_directories(store.mediaDir() / "folder01.png");
  fs::last_write_time(store.mediaDir() / "folder01.png",
                      std::chrono::file_clock::from_sys(clock.now() - 30 * 24h));
  fs::create_directories(store.libraryDir());
  test::writeText(store.libraryDir() / "library1.png", "x");
  // Far older than the limit, so only its place in the library folder keeps it.
  fs::last_write_time(store.libraryDir() / "library1.png",
                      std::chrono::file_clock::from_sys(clock.now() - 300 * 24h));

  store.cleanMedia();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(store.mediaDir() / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(store.mediaDir() / "folder01.png"));
  EXPECT_TRUE(fs::exists(store.libraryDir() / "library1.png"));
}

// Cleaning before the first upload must neither fail nor create the folder.
TEST_F(MediaStoreTest, CleanerPassesOverAMissingFolder) {
  store.cleanMedia();
  EXPECT_FALSE(fs::exists(store.mediaDir()));
}

}  // namespace
}  // namespace bw
