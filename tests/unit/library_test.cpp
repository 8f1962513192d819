/*
 * Runs Library against real files in a temporary folder, with a manual clock, a captured log and a
 * MediaStore over the same folder. The fixture wires these together, and a typical test uploads
 * bytes, adds them by their media id, then checks the returned item, the list in memory and
 * library.json on disk. Persistence is checked by loading a second Library from the same folder.
 * The in-use check reads the fixture's account list at the time of the call, so a test can change
 * that list between deletions. Refusals are compared as exact text.
 */
#include "content/library.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "settings/settings.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::March;

constexpr std::string_view kNoContent = "素材没有内容";
constexpr std::string_view kNotFound = "素材不存在";
constexpr std::string_view kFull = "素材库最多 500 条，请先删除一些";

// 2024-03-05 14:30:00 at UTC+8.
const SysTime kStart = std::chrono::sys_days(2024y / March / 5) + 6h + 30min;

// Counts pieces, not bytes, so a multi-byte character is repeated whole: repeat("题", 61) is 61
// characters but 183 bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Settings with scheduled notices at the given times using the given media.
std::shared_ptr<const Settings> withSchedules(
    std::vector<std::pair<std::string, std::string>> timesAndMedia) {
  Settings s;
  for (auto& [time, media] : timesAndMedia) {
    // The time serves as the id too. Refusals name a schedule by its time, such as 08:00, so a
    // test can tell from the text which one was found.
    s.schedules.push_back(Schedule{.id = time, .type = "notice", .time = time, .media = media});
  }
  return std::make_shared<const Settings>(std::move(s));
}

class LibraryTest : public ::testing::Test {
 protected:
  // A failed save is reported without ending the test, and the empty id returned then would mean
  // "no media" to addLibrary. Look at this failure first when later checks fail as well.
  std::string upload(std::string_view type, std::string_view bytes) {
    auto id = media.saveMedia(type, bytes);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // A fresh library over the same folder, loaded from its file.
  std::unique_ptr<Library> reopened() {
    // Shares the folder, log, clock and media store with lib but none of its memory, so an equal
    // list here shows that the file holds everything. Its in-use check sees no accounts.
    auto other = std::make_unique<Library>(dir.path(), log, clock, media,
                                           [] { return std::vector<AccountSettings>{}; });
    other->loadLibrary();
    return other;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& item : lib.listLibrary()) out.push_back(item.title);
    return out;
  }

  // Declaration order matters from here on: members are built top to bottom and destroyed in
  // reverse. The log needs the clock and the sink, and lib needs all of the folder, log, clock and
  // media store, so it comes last.
  test::TzGuard tz{"CST-8"};
  test::TempDir dir;
  ManualClock clock{kStart};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  MediaStore media{dir.path(), clock};
  std::vector<AccountSettings> accounts;  // what the in-use check sees
  // The callback returns a copy of accounts as it stands when called, so assigning to accounts in
  // the middle of a test takes effect at the next deletion.
  Library lib{dir.path(), log, clock, media, [this] { return accounts; }};
};

TEST_F(LibraryTest, CleansTitlesAndTexts) {
  // The limits are 60 characters for a title and 2000 for a text, counted in characters and not
  // bytes. Trimming comes before cutting: in the last case, cutting the 64 characters first would
  // keep two spaces and lose two of the 60 letters.
  struct Case {
    std::string title, text, cleanTitle, cleanText;
  } cases[] = {
      {"  title \n", "\t text  ", "title", "text"},
      {"\u3000全角\u3000", "x", "全角", "x"},
      {std::string(61, 't'), std::string(2001, 'x'), std::string(60, 't'), std::string(2000, 'x')},
      {repeat("题", 61), repeat("文", 2001), repeat("题", 60), repeat("文", 2000)},
      {"  " + std::string(60, 't') + "  ", "", std::string(60, 't'), ""},
  };
  for (const auto& c : cases) {
    auto clean = Library::cleanLibText(c.title, c.text);
    EXPECT_EQ(clean.title, c.cleanTitle) << c.title;
    EXPECT_EQ(clean.text, c.cleanText) << c.title;
  }
}

TEST_F(LibraryTest, AddsTextItemsNewestFirstAndKeepsThemOnDisk) {
  auto first = lib.addLibrary("First", "one", "");
  ASSERT_TRUE(first) << first.error().text;
  // Moves the clock so the two creation times differ by exactly 1500 ms, which the createdAt
  // checks below rely on.
  clock.advance(1500ms);
  auto second = lib.addLibrary("", "  two  ", "");
  ASSERT_TRUE(second) << second.error().text;

  EXPECT_EQ(first->id.size(), 11u);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->kind, "text");
  EXPECT_EQ(first->media, "");
  EXPECT_EQ(first->size, 0);
  // 14:30 at UTC+8 is 06:30 UTC, and createdAt holds that moment in milliseconds since the epoch.
  EXPECT_EQ(first->createdAt, 1709620200000);
  EXPECT_EQ(second->createdAt, 1709620201500);
  EXPECT_EQ(second->text, "two");
  // The second item was added without a title, so it shows its trimmed text, "two", in place of
  // one.
  EXPECT_EQ(titles(), (std::vector<std::string>{"two", "First"}));

  Json file = *parseJson(test::readText(dir / "library.json"));
  ASSERT_TRUE(file.is_array());
  EXPECT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], second->id);
  // Compared as text, so the names, the order and the number types of the stored fields are all
  // fixed here. A new or moved field needs this line changed too.
  EXPECT_EQ(dumpJson(file[1]),
            fmt::format(R"({{"id":"{}","title":"First","text":"one","media":"","kind":"text",)"
                        R"("size":0,"createdAt":1709620200000}})",
                        first->id));

  auto again = reopened();
  ASSERT_EQ(again->listLibrary().size(), 2u);
  EXPECT_EQ(encodeJson(again->listLibrary()), encodeJson(lib.listLibrary()));
}

TEST_F(LibraryTest, DerivesMissingTitlesFromTextOrKind) {
  const std::string png = upload("image/png", "png bytes");
  // The type carries a codec parameter, and the item must still come out as a video.
  const std::string webm = upload("video/webm;codecs=vp9", "webm bytes");
  // A derived title turns each line break into one space, with \r\n counting as a single break,
  // and stops at 20 characters: ten 一 and twenty b leave ten of each. Without text, the title is
  // the kind and the local time. The kind follows the media even when there is a caption.
  struct Case {
    std::string title, text, media, wantTitle, wantKind;
  } cases[] = {
      {"", "hello\nworld", "", "hello world", "text"},
      {"", "hello\r\nthere\rworld", "", "hello there world", "text"},
      {"", repeat("一", 10) + repeat("b", 20), "", repeat("一", 10) + repeat("b", 10), "text"},
      {"", "", png, "图片 03-05 14:30", "image"},
      {"", "", webm, "视频 03-05 14:30", "video"},
      {"", "caption", webm, "caption", "video"},
      {"Own", "caption", png, "Own", "image"},
  };
  for (const auto& c : cases) {
    auto item = lib.addLibrary(c.title, c.text, c.media);
    ASSERT_TRUE(item) << c.text << ": " << item.error().text;
    EXPECT_EQ(item->title, c.wantTitle) << c.text;
    EXPECT_EQ(item->kind, c.wantKind) << c.text;
  }
}

TEST_F(LibraryTest, RefusesItemsWithoutContentOrWithBadMedia) {
  // A title alone is no content, and neither is text that is blank after trimming. Malformed
  // references get another message than well-formed ones that name no file, and good text does not
  // rescue either.
  struct Case {
    std::string title, text, media;
    std::string_view error;
  } cases[] = {
      {"", "", "", kNoContent},
      {"Only a title", " \n\t ", "", kNoContent},
      {"", "text", "../abcdefgh.png", "附件编号无效"},
      {"", "text", "lib/../abcdefgh.png", "附件编号无效"},
      {"", "text", "missing1.png", "附件不存在或已过期，请重新截屏 / 录屏"},
      {"", "text", "lib/missing1.png", "附件不存在或已过期，请重新截屏 / 录屏"},
  };
  for (const auto& c : cases) {
    auto item = lib.addLibrary(c.title, c.text, c.media);
    ASSERT_FALSE(item) << c.media;
    EXPECT_EQ(item.error().text, c.error) << c.media;
  }
  EXPECT_TRUE(lib.listLibrary().empty());
  // A refusal writes nothing, so the file has not even been created.
  EXPECT_FALSE(fs::exists(dir / "library.json"));
}

TEST_F(LibraryTest, CopiesUploadsIntoTheLibraryFolder) {
  const std::string id = upload("video/mp4", "0123456789");
  auto item = lib.addLibrary("Clip", "", id);
  ASSERT_TRUE(item) << item.error().text;
  // The copy keeps the upload's file name. The "lib/" prefix is what tells a library reference
  // from an upload's id.
  EXPECT_EQ(item->media, "lib/" + id);
  EXPECT_EQ(item->kind, "video");
  EXPECT_EQ(item->size, 10);
  EXPECT_EQ(test::readText(media.libraryDir() / id), "0123456789");

  // The upload may expire; the library's copy stays.
  fs::remove(media.mediaDir() / id);
  // The same lookup serves both folders, and a "lib/" reference leads to the library's copy even
  // with the upload gone.
  auto path = media.mediaPath(item->media);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, media.libraryDir() / id);
}

TEST_F(LibraryTest, TakesOnlyRegularFiles) {
  // What a symbolic link or FIFO in the media or library folder names is never
  // copied in (nor waited on), however the reference names it.
  fs::create_directories(media.mediaDir());
  fs::create_directories(media.libraryDir());
  test::writeText(dir / "config.json", R"({"panel":{"password":"secret"}})");
  fs::create_symlink("/etc/passwd", media.mediaDir() / "20240305-143000-passwd01.png");
  // A relative link target is resolved from the folder the link is in, so this one depends on how
  // deep libraryDir lies below dir.
  fs::create_symlink("../../config.json", media.libraryDir() / "config01.png");
  // Opening a FIFO for reading normally blocks until a writer comes, so code that opens before
  // checking the file type would hang this test.
  test::makeFifo(media.mediaDir() / "20240305-143000-fifo0001.png");
  for (const char* ref :
       {"20240305-143000-passwd01.png", "lib/config01.png", "20240305-143000-fifo0001.png"}) {
    auto added = lib.addLibrary("", "", ref);
    ASSERT_FALSE(added) << ref;
    EXPECT_EQ(added.error().text, "附件不存在或已过期，请重新截屏 / 录屏") << ref;
  }
  EXPECT_TRUE(lib.listLibrary().empty());
  std::vector<fs::path> inLibrary;
  for (const auto& e : fs::directory_iterator(media.libraryDir())) inLibrary.push_back(e.path());
  // The link made above is still the one entry, so no refused reference left even a partial file
  // behind.
  EXPECT_EQ(inLibrary, std::vector<fs::path>{media.libraryDir() / "config01.png"});
}

TEST_F(LibraryTest, SharedFileGoesWithItsLastItem) {
  const std::string id = upload("image/png", "png bytes");
  auto first = lib.addLibrary("First", "", id);
  ASSERT_TRUE(first);
  // Not copied again: the upload is gone, the library's file is named.
  fs::remove(media.mediaDir() / id);
  auto second = lib.addLibrary("Second", "", first->media);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->media, first->media);
  // The nine bytes of "png bytes", measured on the library's file because the upload has been
  // removed.
  EXPECT_EQ(second->size, 9);

  const fs::path file = media.libraryDir() / id;
  // Both items name one file, so it must outlive the first deletion and go with the second.
  ASSERT_TRUE(lib.deleteLibrary(first->id));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(lib.deleteLibrary(second->id));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(lib.listLibrary().empty());
}

TEST_F(LibraryTest, HoldsAtMostFiveHundredItems) {
  Json items = Json::array();
  for (int i = 0; i < 500; ++i) {
    // Each id is "item" and seven digits, 11 characters like a generated one. The media, size and
    // createdAt fields are left out, which loading accepts.
    items.push_back(
        Json{{"id", fmt::format("item{:07}", i)}, {"title", "t"}, {"text", "x"}, {"kind", "text"}});
  }
  test::writeText(dir / "library.json", dumpJson(items));
  lib.loadLibrary();
  ASSERT_EQ(lib.listLibrary().size(), 500u);

  const std::string id = upload("image/png", "png bytes");
  // Tried without and with media, since the limit has to be checked before the upload is copied.
  for (const std::string& ref : {std::string(), id}) {
    auto refused = lib.addLibrary("", "one too many", ref);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kFull);
  }
  EXPECT_EQ(lib.listLibrary().size(), 500u);
  EXPECT_FALSE(fs::exists(media.libraryDir() / id));  // nothing copied for a refused item

  // The last of the 500 ids, as counting starts at 0. Removing one item makes room for exactly one
  // more.
  ASSERT_TRUE(lib.deleteLibrary("item0000499"));
  EXPECT_TRUE(lib.addLibrary("", "fits again", ""));
  EXPECT_EQ(lib.listLibrary().size(), 500u);
}

TEST_F(LibraryTest, UpdatesTitleAndTextOnly) {
  const std::string id = upload("image/jpeg", "jpg");
  auto text = *lib.addLibrary("Text", "words", "");
  auto image = *lib.addLibrary("Image", "caption", id);

  // The new text is blank after trimming and this item has no media, so the update would leave it
  // without content.
  auto refused = lib.updateLibrary(text.id, "New", "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kNoContent);

  auto missing = lib.updateLibrary("nosuchitem1", "t", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kNotFound);

  // Unlike the text item, this one may lose its text because its image still counts as content.
  auto cleared = lib.updateLibrary(image.id, "", "");
  ASSERT_TRUE(cleared) << cleared.error().text;
  EXPECT_EQ(cleared->title, "Image");  // an empty title keeps the old one
  EXPECT_EQ(cleared->text, "");
  EXPECT_EQ(cleared->media, image.media);
  EXPECT_EQ(cleared->kind, "image");
  EXPECT_EQ(cleared->size, 3);
  EXPECT_EQ(cleared->createdAt, image.createdAt);

  auto renamed = lib.updateLibrary(text.id, " " + std::string(61, 'n'), "new words");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, std::string(60, 'n'));
  EXPECT_EQ(renamed->text, "new words");

  EXPECT_EQ(encodeJson(reopened()->listLibrary()), encodeJson(lib.listLibrary()));
  // The image was added last and stays in front, although the text item was updated after it.
  EXPECT_EQ(lib.listLibrary()[0].text, "");  // the order stays
}

TEST_F(LibraryTest, RefusesToDeleteMediaThatSchedulesUse) {
  const std::string id = upload("image/png", "png");
  auto item = *lib.addLibrary("Poster", "", id);
  auto other = *lib.addLibrary("Other", "text only", "");

  // A uses the item at 08:00 and something else at 09:00, and the refusal must name the first
  // alone. B has no settings at all and C has no schedules, and both must be passed over.
  accounts = {
      {"A", withSchedules({{"08:00", item.media}, {"09:00", "lib/another1.png"}})},
      {"B", nullptr},
      {"C", withSchedules({})},
  };
  auto refused = lib.deleteLibrary(item.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "这个素材还在被使用：A 的 08:00 定时通知，请先在定时任务里换掉");

  // A second user of the same media is added to the sentence, in account order.
  accounts.push_back({"D", withSchedules({{"21:30", item.media}})});
  refused = lib.deleteLibrary(item.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "这个素材还在被使用：A 的 08:00 定时通知、D 的 21:30 定时通知，请先在定时任务里换掉");
  EXPECT_EQ(lib.listLibrary().size(), 2u);
  EXPECT_TRUE(fs::exists(media.libraryDir() / id));

  // Items without media are never in use.
  EXPECT_TRUE(lib.deleteLibrary(other.id));
  auto missing = lib.deleteLibrary(other.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kNotFound);

  accounts.clear();
  EXPECT_TRUE(lib.deleteLibrary(item.id));
  EXPECT_FALSE(fs::exists(media.libraryDir() / id));
  // Deleting the last item leaves an empty array on disk, not a missing file.
  EXPECT_EQ(test::readText(dir / "library.json"), "[]");
}

TEST_F(LibraryTest, NeverRemovesFilesOutsideItsFolder) {
  // A hand-edited file may name anything; deleting such an item removes no file.
  test::writeText(dir / "victim01.png", "keep me");
  test::writeText(dir / "library.json",
                  R"([{"id":"bad","title":"t","media":"lib/../victim01.png","kind":"image"}])");
  // Loading takes the item as written, including a media reference of the kind addLibrary refuses,
  // so the deletion itself has to check the path.
  lib.loadLibrary();
  ASSERT_TRUE(lib.deleteLibrary("bad"));
  EXPECT_TRUE(fs::exists(dir / "victim01.png"));
}

TEST_F(LibraryTest, LoadsLeniently) {
  // Keys match in any letter case and unknown ones are ignored. One field of the wrong type makes
  // the whole file count as damaged. The quiet cases must stay ahead of the damaged ones, because
  // the captured log is not cleared between rounds.
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::size_t items;
    bool logged;
  } cases[] = {
      {std::nullopt, 0, false},   {R"([{"ID":"a","Title":"t","unknown":1}])", 1, false},
      {"[]", 0, false},           {"not json", 0, true},
      {R"({"id":"a"})", 0, true}, {R"([{"id":"a","size":"big"}])", 0, true},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "library.json");
    if (c.file) test::writeText(dir / "library.json", *c.file);
    Library fresh(dir.path(), log, clock, media, [] { return std::vector<AccountSettings>{}; });
    fresh.loadLibrary();
    EXPECT_EQ(fresh.listLibrary().size(), c.items) << c.file.value_or("(none)");
    EXPECT_EQ(logs.contains("library.json 损坏，已忽略："), c.logged) << c.file.value_or("(none)");
    if (c.file && !c.logged) {
      EXPECT_EQ(test::readText(dir / "library.json"), *c.file);  // left as it was
    } else if (c.file) {
      // Moved aside under a time stamp, for the operator to mend.
      EXPECT_FALSE(fs::exists(dir / "library.json"));
      bool kept = false;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        // Copies from earlier rounds remain in the folder, so the content picks out this round's
        // copy, and the log must give that very name.
        if (name.starts_with("library.json.corrupt-") && test::readText(e.path()) == *c.file) {
          kept = logs.contains("原文件已另存为 " + name);
        }
      }
      EXPECT_TRUE(kept) << *c.file;
    }
  }
  // The fixture's own library was not loaded here and stays empty, whatever the other instances
  // read.
  EXPECT_EQ(lib.listLibrary().size(), 0u);
}

TEST_F(LibraryTest, KeepsTheOldListWhenTheFileCannotBeWritten) {
  auto kept = *lib.addLibrary("Kept", "text", "");
  // A folder where the file belongs: every write fails.
  fs::remove(dir / "library.json");
  fs::create_directory(dir / "library.json");

  // All three changes fail to save, and the list in memory must then stay as it was, or it would
  // differ from what a restart loads.
  EXPECT_FALSE(lib.addLibrary("New", "text", ""));
  EXPECT_FALSE(lib.updateLibrary(kept.id, "Changed", "changed"));
  EXPECT_FALSE(lib.deleteLibrary(kept.id));
  ASSERT_EQ(lib.listLibrary().size(), 1u);
  EXPECT_EQ(lib.listLibrary()[0].title, "Kept");
  EXPECT_EQ(lib.listLibrary()[0].text, "text");
}

TEST_F(LibraryTest, ConcurrentAdditionsAreAllKept) {
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(lib.addLibrary("", fmt::format("{}-{}", t, i), ""));
    });
  }
  // Destroying a jthread joins it, so all 100 additions, 4 threads with 25 each, are finished
  // before the counting starts.
  writers.clear();
  EXPECT_EQ(lib.listLibrary().size(), 100u);
  EXPECT_EQ(reopened()->listLibrary().size(), 100u);
}

}  // namespace
}  // namespace bw
