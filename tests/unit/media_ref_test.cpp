// Media references as file paths and CQ codes, and the parts of an announcement
// built from a message and a media reference.
#include <gtest/gtest.h>

#include "actions/cq.hpp"
#include "actions/media_ref.hpp"
#include "outreach/broadcast_parts.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw::test {
namespace {

// The files are written in the constructor body, which runs after all members are initialised in
// the order they are declared: the folder, the data path inside it, the clock, then the store that
// takes both. Moving `media` above `data` or `clock` would build the store from members not yet
// initialised.
class MediaRefTest : public ::testing::Test {
 protected:
  MediaRefTest() {
    std::filesystem::create_directories(media.mediaDir());
    std::filesystem::create_directories(media.libraryDir());
    writeText(media.mediaDir() / kShot, "png");
    writeText(media.libraryDir() / "abc12345.webm", "webm");
    writeText(media.libraryDir() / "film0001.mp4", "mp4");
  }

  static constexpr const char* kShot = "20260308-200000-Ab3_x9Zq.png";
  TempDir dir;
  // A folder whose name needs escaping inside a CQ code.
  std::filesystem::path data = dir / "a,b[1]&c" / "data";
  // This is 2026-03-08 20:00:00 UTC, the same moment as the stamp in kShot.
  ManualClock clock{SysTime(std::chrono::seconds(1'773'000'000))};
  MediaStore media{data, clock};
};

TEST_F(MediaRefTest, SourcesArePathsOrFileURLs) {
  auto path = mediaSource(media, kShot, false);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, (media.mediaDir() / kShot).string());
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
  // The path is absolute and keeps its own leading slash, so the URL has four slashes after
  // "file:".
  EXPECT_EQ(mediaSource(media, kShot, true).value(), "file:///" + *path);
  EXPECT_EQ(mediaSource(media, "lib/abc12345.webm", false).value(),
            (media.libraryDir() / "abc12345.webm").string());
  // A malformed reference and a well-formed one whose file is missing give different errors;
  // "missing0" has the eight characters an id needs, so it gets as far as the file lookup.
  EXPECT_EQ(mediaSource(media, "../x.png", false).error().text, "附件编号无效");
  EXPECT_EQ(mediaSource(media, "20260308-200000-missing0.png", true).error().text,
            "附件不存在或已过期，请重新截屏 / 录屏");
}

TEST_F(MediaRefTest, CodesNameTheKindAndSurviveParsing) {
  struct Case {
    std::string ref, kind;
  } cases[] = {{kShot, "image"}, {"lib/abc12345.webm", "video"}, {"lib/film0001.mp4", "video"}};
  for (const auto& c : cases) {
    auto code = mediaCQ(media, c.ref);
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_TRUE(code->starts_with("[CQ:" + c.kind + ",file=file:///")) << *code;
    // Comma, brackets and ampersand would end or split the code if written raw, so the folder
    // "a,b[1]&c" has to appear in escaped form.
    EXPECT_NE(code->find("a&#44;b&#91;1&#93;&amp;c"), std::string::npos) << *code;
    auto parsed = parseOut("看 " + *code, [](std::int64_t) { return std::nullopt; });
    ASSERT_EQ(parsed.media.size(), 1u);
    EXPECT_EQ(parsed.media[0].kind, c.kind);
    EXPECT_EQ(parsed.media[0].path, mediaSource(media, c.ref, false).value());
    EXPECT_EQ(parsed.text, "看");
  }
  EXPECT_EQ(mediaCQ(media, "nope").error().text, "附件编号无效");
}

TEST_F(MediaRefTest, BroadcastParts) {
  std::string image = mediaCQ(media, kShot).value();
  std::string video = mediaCQ(media, "lib/abc12345.webm").value();
  std::string shotPath = mediaSource(media, kShot, false).value();
  struct Part {
    std::string msg, file, name;
    // Lets the whole vector be compared at once, so the number and order of the parts count too.
    bool operator==(const Part&) const = default;
  };
  struct Case {
    std::string message, ref;
    bool asFile;
    std::string title;
    std::vector<Part> want;
  } cases[] = {
      {" 通知 ", "", false, "", {{"通知", "", ""}}},
      {"通知", kShot, false, "", {{"通知\n" + image, "", ""}}},
      {"通知", "lib/abc12345.webm", false, "", {{"通知", "", ""}, {video, "", ""}}},
      {"  ", kShot, false, "", {{image, "", ""}}},
      {"通知", kShot, true, "活动/海报", {{"通知", "", ""}, {"", shotPath, "活动海报.png"}}},
      {"", kShot, true, "海报", {{"", shotPath, "海报.png"}}},
  };
  for (const auto& c : cases) {
    auto parts = broadcastParts(media, c.message, c.ref, c.asFile, c.title);
    ASSERT_TRUE(parts) << c.message << " " << c.ref << ": " << parts.error().text;
    std::vector<Part> got;
    for (const auto& p : *parts) got.push_back({p.msg, p.file, p.name});
    EXPECT_EQ(got, c.want) << c.message << " " << c.ref;
  }
  // A blank message is an error only when there is no reference either; the rows above send media
  // with a blank message.
  EXPECT_EQ(broadcastParts(media, " ", "", false, "").error().text, "消息不能为空");
  EXPECT_EQ(broadcastParts(media, "hi", "x.gif", true, "").error().text, "附件编号无效");
  EXPECT_EQ(broadcastParts(media, "hi", "lib/gone0000.png", false, "").error().text,
            "附件不存在或已过期，请重新截屏 / 录屏");
}

}  // namespace
}  // namespace bw::test
