// The media routes over real HTTP: uploads, file downloads with ranges and
// conditions, and the media library, on the panel with its guards.
#include "web/routes_media.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "settings/settings.hpp"
#include "support/http_client.hpp"
#include "support/panel_fixture.hpp"
#include "web/serve_content.hpp"

namespace bw::web {
namespace {

namespace fs = std::filesystem;
using test::HeaderList;
using test::HttpReply;
using test::httpRequest;

// The tests compare headers and bodies in full, so these texts must match what the panel sends
// character for character. A reworded message has to be changed in both places.
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kBadType = "只支持 PNG、JPG 图片和 MP4、WebM 视频";
constexpr std::string_view kInvalid = "附件编号无效";
constexpr std::string_view kGone = "附件不存在或已过期，请重新截屏 / 录屏";

// Builds the exact bytes of an error answer: an object with the single key "error", dumped by the
// same dumpJson and ended by a newline. Cases can then compare whole bodies instead of searching
// in them.
std::string errorBody(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return dumpJson(body) + "\n";
}

// Bytes that differ from position to position, so that a wrong offset shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  // Within a run of 251 bytes the letters repeat every 26 positions, and the i / 251 term shifts
  // the alphabet by one for each further run. So i = 0 and i = 26 both give 'a', while i = 251
  // gives 'q' instead of 'p'. The whole pattern repeats only after 251 * 26 = 6526 bytes, which
  // divides no power of two, so a slip by a buffer size still shows.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Runs each test against a started panel with the media routes on it, over a temporary folder of
// its own. Tests reach the same state from two sides: through HTTP with call(), and directly
// through media_, library_ and accounts_ to prepare files or check what a request left behind.
class MediaHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes go in first, then the panel starts, then the sign-in yields the session id that
    // call() sends. The checks are fatal because gtest skips the test body after a fatal failure
    // in SetUp, so no test runs with half a panel.
    ASSERT_TRUE(registerMediaRoutes(f_.panel, media_, library_));
    ASSERT_TRUE(f_.start());
    sid_ = f_.signIn();
    ASSERT_FALSE(sid_.empty());
  }

  // A request with the session cookie (and JSON type for a body unless given).
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 HeaderList headers = {}) {
    bool typed = false;
    // The name is compared exactly, so a case that brings its own type must spell it
    // "Content-Type" or a second one is added. An empty body gets no type at all. The headers are
    // taken by value, so additions here don't reach the caller's table.
    for (const auto& [name, value] : headers) typed = typed || name == "Content-Type";
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Cookie", "sid=" + sid_);
    return httpRequest(f_.port(), method, target, headers, body);
  }

  // A file of the media folder ("abcdefgh.mp4") or of the library ("lib/...").
  void putFile(std::string_view ref, std::string_view bytes) {
    // The prefix "lib/" is four characters, so "lib/bigvideo.webm" becomes bigvideo.webm under the
    // library folder. Any other reference goes under the media folder as it stands.
    fs::path path =
        ref.starts_with("lib/") ? media_.libraryDir() / ref.substr(4) : media_.mediaDir() / ref;
    // The fixture itself creates no folder, and the upload test relies on that when it checks that
    // refused uploads leave none behind.
    fs::create_directories(path.parent_path());
    test::writeText(path, bytes);
  }

  // Members are built from top to bottom, and the order matters: media_ needs the folder of dir_
  // and the clock of f_, and library_ needs both of these, the log and media_.
  test::PanelFixture f_;
  test::TempDir dir_;
  MediaStore media_{dir_.path(), f_.clock};
  std::vector<AccountSettings> accounts_;
  // The callback reads accounts_ when it is called, not when the library is built, so a test can
  // fill accounts_ later and the library sees the new schedules.
  Library library_{dir_.path(), f_.log, f_.clock, media_, [this] { return accounts_; }};
  std::string sid_;
};

TEST_F(MediaHttp, StoresUploads) {
  // The codec parameter after the semicolon must not keep the type from being recognised as WebM,
  // and the id must still end in .webm.
  auto reply =
      call("POST", "/api/media", "webm bytes", {{"Content-Type", "video/webm;codecs=vp9"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), kJson);
  Json answer = *parseJson(reply.body);
  std::string id = answer["id"];
  EXPECT_TRUE(id.ends_with(".webm")) << id;
  EXPECT_EQ(answer["size"], 10);
  // The returned id is also the file's name in the media folder, and the stored bytes are the body
  // unchanged.
  EXPECT_EQ(test::readText(media_.mediaDir() / id), "webm bytes");
}

TEST_F(MediaHttp, RefusesUnfitUploads) {
  // Sent whole, as a browser does: the answer comes after the refused bytes.
  const std::string oversize(MediaStore::kMaxUpload + 1, 'x');
  // The body is only a view, so oversize has to outlive the table. It is one byte over kMaxUpload,
  // the smallest size that must be refused. The two GIF cases differ only in the body: with bytes
  // the answer is the 415 that asks for JSON, without them the request gets as far as the media
  // type check and its 400.
  struct Case {
    std::string_view name;
    HeaderList headers;
    std::string_view body;
    bool session;
    int status;
    std::string_view error;
  } cases[] = {
      {"other type", {{"Content-Type", "image/gif"}}, "GIF89a", true, 415, "需要 JSON 请求"},
      {"other type, empty", {{"Content-Type", "image/gif"}}, "", true, 400, kBadType},
      {"json type", {{"Content-Type", "application/json"}}, "{}", true, 400, kBadType},
      {"empty file", {{"Content-Type", "image/png"}}, "", true, 400, "文件是空的"},
      {"no session", {{"Content-Type", "image/png"}}, "png", false, 401, "未登录"},
      {"over 100 MiB",
       {{"Content-Type", "video/mp4"}},
       oversize,
       true,
       413,
       "文件超过 100MB，请缩短录屏时间"},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.headers;
    if (c.session) headers.emplace_back("Cookie", "sid=" + sid_);
    // Sent with httpRequest rather than call(), which would add the session cookie even to the
    // case that must go without one.
    auto reply = httpRequest(f_.port(), "POST", "/api/media", headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, errorBody(c.error)) << c.name;
  }
  // Refused uploads must leave no trace, not even the folder. This has to be checked before the
  // next step puts something at that place.
  EXPECT_FALSE(fs::exists(media_.mediaDir()));

  // With a plain file in the way the folder can't be made, so a valid upload fails with the mkdir
  // error. Only the start of the message is compared, since the rest depends on the path and the
  // system.
  test::writeText(dir_ / "media", "a file where the folder belongs");
  auto reply = call("POST", "/api/media", "png", {{"Content-Type", "image/png"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("{\"error\":\"mkdir ")) << reply.body;
}

TEST_F(MediaHttp, ServesFilesWithRangesAndConditions) {
  const std::string bytes = patterned(1000);
  putFile("abcdefgh.mp4", bytes);
  const std::string target = "/api/file?ref=abcdefgh.mp4";
  // The date is learned from a first answer, so the conditions below send back exactly what the
  // server gave and the test needs no knowledge of the file's time.
  const std::string modified = call("GET", target).header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // An empty contentRange or length means that the header must be absent or empty. Range ends are
  // inclusive: the last 100 of 1000 bytes are 900-999, and 10-19 is ten bytes. A start of 1000 is
  // one past the last byte and gives 416, whose text with its newline is 14 bytes long. An
  // If-Range date that doesn't match drops the range and brings the whole file, and HEAD keeps the
  // length that GET would have but sends no body.
  struct Case {
    std::string_view name, method;
    HeaderList headers;
    int status;
    std::string_view contentRange;
    std::string body;
    std::string_view length;
  } cases[] = {
      {"whole", "GET", {}, 200, "", bytes, "1000"},
      {"last 100 bytes",
       "GET",
       {{"Range", "bytes=-100"}},
       206,
       "bytes 900-999/1000",
       bytes.substr(900),
       "100"},
      {"middle",
       "GET",
       {{"Range", "bytes=10-19"}},
       206,
       "bytes 10-19/1000",
       bytes.substr(10, 10),
       "10"},
      {"beyond the end",
       "GET",
       {{"Range", "bytes=1000-"}},
       416,
       "bytes */1000",
       "invalid range\n",
       "14"},
      {"unchanged", "GET", {{"If-Modified-Since", modified}}, 304, "", "", ""},
      {"changed since",
       "GET",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "",
       bytes,
       "1000"},
      {"range if unchanged",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", modified}},
       206,
       "bytes 0-1/1000",
       bytes.substr(0, 2),
       "2"},
      {"range if changed",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "",
       bytes,
       "1000"},
      {"head", "HEAD", {}, 200, "", "", "1000"},
      {"head of a range", "HEAD", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", "", "100"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, target, {}, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.header("Content-Length"), c.length) << c.name;
    EXPECT_EQ(reply.header("Transfer-Encoding"), "") << c.name;
    EXPECT_EQ(reply.header("Last-Modified"), modified) << c.name;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(reply.header("Cache-Control"), "private, max-age=86400") << c.name;
    // The file's type and Accept-Ranges are required only where the answer stands for file
    // content; the 304 and 416 cases are not held to them.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(reply.header("Content-Type"), "video/mp4") << c.name;
      EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << c.name;
    }
  }

  // Two ranges in one request give a multipart answer. The open range 998- is resolved to 998-999
  // in its part header.
  auto multi = call("GET", target, {}, {{"Range", "bytes=0-1, 998-"}});
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is read from the reply because the test can't know it beforehand. The body is
  // then rebuilt byte for byte, including the closing delimiter with its two trailing hyphens.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body,
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                bytes.substr(0, 2) + "\r\n--" + boundary +
                "\r\nContent-Range: bytes 998-999/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                bytes.substr(998) + "\r\n--" + boundary + "--\r\n");
  // The length counts the delimiters and part headers too, not just the four bytes of the file.
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
}

TEST_F(MediaHttp, StreamsLargeFilesWhole) {
  // Three MiB and seven bytes, so the file is no multiple of a usual buffer size and a lost short
  // last piece would show.
  const std::string bytes = patterned((3 << 20) + 7);
  putFile("lib/bigvideo.webm", bytes);
  auto whole = call("GET", "/api/file?ref=lib/bigvideo.webm");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(bytes.size()));
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of text.
  EXPECT_TRUE(whole.body == bytes);

  // The range starts six bytes before 64 KiB (65536) and ends four bytes past 1 MiB (1048576), so
  // it begins and ends off the round offsets. Both ends are included, hence the + 1 below: 983051
  // bytes.
  auto part =
      call("GET", "/api/file?ref=lib/bigvideo.webm", {}, {{"Range", "bytes=65530-1048580"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == bytes.substr(65530, 1048580 - 65530 + 1));
}

TEST_F(MediaHttp, TypesFilesByExtension) {
  struct Case {
    std::string_view ref, type;
  } cases[] = {
      {"picture1.png", "image/png"},
      {"picture1.jpg", "image/jpeg"},
      {"lib/recording.mp4", "video/mp4"},
      {"lib/recording.webm", "video/webm"},
  };
  for (const auto& c : cases) {
    // Every file holds the same four bytes, so the type can only come from the extension.
    putFile(c.ref, "data");
    auto reply = call("GET", "/api/file?ref=" + std::string(c.ref));
    EXPECT_EQ(reply.status, 200) << c.ref;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.ref;
    EXPECT_EQ(reply.body, "data") << c.ref;
  }
}

TEST_F(MediaHttp, RefusesBadAndMissingReferences) {
  putFile("lib/inlibrary.png", "x");
  // This file really exists beside the media folder, so a reference that climbed out would find
  // something to serve.
  test::writeText(dir_ / "outside1.png", "secret");
  // Names of the right form that lead to no regular file: a folder, a link and a pipe. Creating
  // the folder also creates the media folder, which the link and the pipe need.
  fs::create_directories(media_.mediaDir() / "folder01.png");
  fs::create_symlink(dir_ / "outside1.png", media_.mediaDir() / "link0001.png");
  test::makeFifo(media_.mediaDir() / "pipe0001.png");
  // The first eight references are malformed, absent or climbing and get kInvalid; a stem of seven
  // letters is already too short. The last five are well formed but lead to no file that may be
  // served, and get kGone. A library file asked for without "lib/" is among them, as the two
  // folders are looked up separately.
  struct Case {
    std::string_view target;
    std::string_view error;
  } cases[] = {
      {"/api/file", kInvalid},
      {"/api/file?ref=", kInvalid},
      {"/api/file?ref=abcdefg.png", kInvalid},
      {"/api/file?ref=../outside1.png", kInvalid},
      {"/api/file?ref=..%2Foutside1.png", kInvalid},
      {"/api/file?ref=lib/../outside1.png", kInvalid},
      {"/api/file?ref=lib%2F..%2F..%2Foutside1.png", kInvalid},
      {"/api/file?ref=%2Fetc%2Fpasswd", kInvalid},
      {"/api/file?ref=missing1.png", kGone},
      {"/api/file?ref=inlibrary.png", kGone},
      {"/api/file?ref=folder01.png", kGone},
      {"/api/file?ref=link0001.png", kGone},
      {"/api/file?ref=pipe0001.png", kGone},
  };
  for (const auto& c : cases) {
    auto reply = call("GET", c.target);
    EXPECT_EQ(reply.status, 404) << c.target;
    EXPECT_EQ(reply.header("Content-Type"), kJson) << c.target;
    EXPECT_EQ(reply.body, errorBody(c.error)) << c.target;
  }
  // The file exists, so the 401 can only be due to the missing session.
  auto anonymous = httpRequest(f_.port(), "GET", "/api/file?ref=lib/inlibrary.png");
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(MediaHttp, ManagesTheLibrary) {
  EXPECT_EQ(call("GET", "/api/library").body, "[]\n");

  // An empty title is filled from the text, with the line break turned into a space.
  auto text = call("POST", "/api/library", R"({"title":"","text":"hello\nworld"})");
  ASSERT_EQ(text.status, 200) << text.body;
  Json textItem = *parseJson(text.body);
  EXPECT_EQ(textItem["title"], "hello world");
  EXPECT_EQ(textItem["kind"], "text");

  // The upload has to come first: a library item refers to a stored file by the id that the upload
  // returned.
  std::string id =
      (*parseJson(call("POST", "/api/media", "png", {{"Content-Type", "image/png"}}).body))["id"];
  // The key is "Title" with a capital on purpose, as keys must be accepted in either case. The
  // doubled braces are literal braces to fmt.
  auto image =
      call("POST", "/api/library", fmt::format(R"({{"Title":"Poster","media":"{}"}})", id));
  ASSERT_EQ(image.status, 200) << image.body;
  Json imageItem = *parseJson(image.body);
  // Saving the item gives the file a library reference under the same name, and the file can be
  // fetched by it.
  EXPECT_EQ(imageItem["media"], "lib/" + id);
  EXPECT_EQ(imageItem["kind"], "image");
  EXPECT_EQ(imageItem["size"], 3);
  EXPECT_EQ(call("GET", "/api/file?ref=lib/" + id).body, "png");

  Json list = *parseJson(call("GET", "/api/library").body);
  ASSERT_EQ(list.size(), 2u);
  // The item added later comes first in the list.
  EXPECT_EQ(list[0], imageItem);
  EXPECT_EQ(list[1], textItem);

  const std::string textPath = "/api/library/" + std::string(textItem["id"]);
  const std::string imagePath = "/api/library/" + std::string(imageItem["id"]);
  auto changed = call("PUT", textPath, R"({"title":"Greeting","text":"<b>hi</b> & bye"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(
      changed.body.find(R"("title":"Greeting","text":"\u003cb\u003ehi\u003c/b\u003e \u0026 bye")"),
      std::string::npos)
      << changed.body;

  // From here on account A has a schedule that uses the image, which is what makes the "delete in
  // use" case fail.
  accounts_ = {{"A", std::make_shared<const Settings>(Settings{
                         .schedules = {Schedule{.time = "08:00", .media = "lib/" + id}}})}};
  // The cases run in order on one library. The successful delete of the text item stands last
  // because "update to nothing" needs that item to exist; otherwise it would get the answer for an
  // unknown one.
  struct Case {
    std::string_view name, method;
    std::string target;
    std::string body;
    HeaderList headers;
    int status;
    std::string answer;
  } cases[] = {
      {"nothing to keep", "POST", "/api/library", "{}", {}, 400, errorBody("素材没有内容")},
      {"no body", "POST", "/api/library", "", {}, 400, errorBody("素材没有内容")},
      {"broken JSON", "POST", "/api/library", "{", {}, 400, errorBody("JSON 格式错误")},
      {"wrong kind", "POST", "/api/library", R"({"text":5})", {}, 400, errorBody("JSON 格式错误")},
      {"climbing media",
       "POST",
       "/api/library",
       R"({"text":"x","media":"../x1234567.png"})",
       {},
       400,
       errorBody(kInvalid)},
      {"expired media",
       "POST",
       "/api/library",
       R"({"media":"missing1.png"})",
       {},
       400,
       errorBody(kGone)},
      {"text body",
       "POST",
       "/api/library",
       "x",
       {{"Content-Type", "text/plain"}},
       415,
       errorBody("需要 JSON 请求")},
      {"update unknown",
       "PUT",
       "/api/library/nosuchitem1",
       R"({"text":"x"})",
       {},
       400,
       errorBody("素材不存在")},
      {"update to nothing", "PUT", textPath, R"({"text":" "})", {}, 400, errorBody("素材没有内容")},
      {"delete unknown",
       "DELETE",
       "/api/library/nosuchitem1",
       "",
       {},
       400,
       errorBody("素材不存在")},
      {"delete in use",
       "DELETE",
       imagePath,
       "",
       {},
       400,
       errorBody("这个素材还在被使用：A 的 08:00 定时通知，请先在定时任务里换掉")},
      {"delete", "DELETE", textPath, "", {}, 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("Content-Type"), kJson) << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.name;
  }
  // Only the image is left: the refused requests added nothing, and the refused delete kept it.
  EXPECT_EQ(library_.listLibrary().size(), 1u);

  for (std::string_view method : {"GET", "POST"}) {
    // A JSON type and body are sent so that a POST can't be refused for its type first; the 401 is
    // for the session alone.
    auto anonymous = httpRequest(f_.port(), method, "/api/library",
                                 {{"Content-Type", "application/json"}}, R"({"text":"x"})");
    EXPECT_EQ(anonymous.status, 401) << method;
  }
}

// Everything a source gives until it ends.
std::string drain(BodySource& source) {
  std::string got;
  for (;;) {
    std::string piece;
    auto pulled = source.pull(piece, [] {});
    // The piece is added before the result is looked at, since the last pull may bring bytes as
    // well. Any result but More ends the loop, so a source that fails looks here like one that
    // ends.
    got += piece;
    if (pulled != BodySource::Pull::More) return got;
  }
}

TEST(ServeFile, EndsShortWhenTheFileShrinks) {
  test::TempDir dir;
  const fs::path path = dir / "clip0001.mp4";
  test::writeText(path, patterned(200'000));
  auto req = Request::make("GET", "/api/file");
  Response res;
  ASSERT_TRUE(serveFile(req, res, path, "video/mp4"));
  EXPECT_EQ(res.sourceLength, 200'000u);
  // The file is cut after the length was fixed at 200,000 and before the first pull. The source
  // must then end after the 100,000 bytes that are left. Each byte of patterned() depends only on
  // its position, so the shorter string equals the start of the longer one.
  fs::resize_file(path, 100'000);
  ASSERT_TRUE(res.source);
  EXPECT_TRUE(drain(*res.source) == patterned(100'000));
}

TEST(ServeFile, LeavesTheAnswerAloneForWhatIsNoFile) {
  test::TempDir dir;
  fs::create_directory(dir / "folder01.png");
  // For a missing path or a folder the response must stay as it was built, with status 200, no
  // headers and no source, so that the caller can still write its own answer.
  for (const fs::path& path : {dir / "missing1.png", dir / "folder01.png"}) {
    auto req = Request::make("GET", "/api/file");
    Response res;
    EXPECT_FALSE(serveFile(req, res, path, "image/png")) << path;
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.headers.fields().empty());
    EXPECT_FALSE(res.source);
  }
  // Nor through a symbolic link, wherever it points, nor from a FIFO, which
  // would hold the answer until a writer came.
  test::writeText(dir / "real0001.png", "png");
  fs::create_symlink(dir / "real0001.png", dir / "link0001.png");
  test::makeFifo(dir / "pipe0001.png");
  for (const fs::path& path : {dir / "link0001.png", dir / "pipe0001.png"}) {
    auto req = Request::make("GET", "/api/file");
    Response res;
    // The link points to a real, readable file, so the refusal is due to the link itself. Here the
    // result must also carry an error with a text, which the loop above doesn't ask for.
    auto served = serveFile(req, res, path, "image/png");
    ASSERT_FALSE(served) << path;
    EXPECT_NE(served.error().text.find("not a regular file"), std::string::npos);
    EXPECT_FALSE(res.source);
  }
}

}  // namespace
}  // namespace bw::web
