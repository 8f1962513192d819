// The front-end's files: names, types, conditional requests and byte ranges,
// over a small table of its own.
#include <gtest/gtest.h>

#include <array>

#include "web/static_files.hpp"

namespace bw::web {
namespace {

// Runs StaticFiles over a small embedded table and checks the status, headers and body of its
// responses. Most cases go through get(), which builds a request, adds the given headers, serves
// it and returns an Answer. All entries share one modification time, so the date cases can sit
// exactly on it or to either side. The last two cases call the date and content type helpers
// directly.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// In app.js each digit equals its own offset, so a range's body shows which bytes were sent. The
// config example is in the table but must still answer 404, and img has no index.html, so "/img"
// does too.
constexpr std::array<EmbeddedFile, 5> kFiles{{
    {"index.html", "<!doctype html><p>hi</p>", kModified},
    {"app.js", "0123456789", kModified},
    {"img/logo.png", "PNG", kModified},
    {"docs/index.html", "docs", kModified},
    {"config.example.json", "{}", kModified},
}};

// Holds the fields most cases compare, with the full response kept for other headers such as
// Location and Content-Range.
struct Answer {
  int status;
  std::string contentType;
  std::string body;
  Response res;
};

Answer get(std::string_view path,
           std::initializer_list<std::pair<std::string, std::string>> headers = {},
           std::string method = "GET") {
  // Built on the first call and shared by all later ones, so no test may rely on a fresh instance.
  static const StaticFiles files(kFiles);
  auto req = Request::make(std::move(method), std::string(path));
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  Response res;
  files.serve(req, res);
  return {res.status, res.headers.get("Content-Type"), res.body, res};
}

TEST(StaticFiles, ServesFilesByName) {
  struct Case {
    std::string_view path;
    int status;
    std::string_view type, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><p>hi</p>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "0123456789"},
      {"/img/logo.png", 200, "image/png", "PNG"},
      {"/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/config.example.json", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/img", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.contentType, c.type) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // A path naming index.html redirects to its directory, and a directory with an index redirects
  // to the form with a slash.
  EXPECT_EQ(get("/index.html").res.headers.get("Location"), "/");
  EXPECT_EQ(get("/index.html").status, 301);
  EXPECT_EQ(get("/docs/index.html").res.headers.get("Location"), "/docs/");
  EXPECT_EQ(get("/docs").res.headers.get("Location"), "/docs/");
  EXPECT_EQ(get("/app.js").res.headers.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Methods other than GET and HEAD get 405, with the permitted ones in Allow. HEAD still leaves the
// full body in the response at this level.
TEST(StaticFiles, OnlyReads) {
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto a = get("/app.js", {}, method);
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.body, "{\"error\":\"method not allowed\"}\n");
    EXPECT_EQ(a.res.headers.get("Allow"), "GET, HEAD");
  }
  EXPECT_EQ(get("/app.js", {}, "HEAD").body, "0123456789");  // the server drops it
}

// A date equal to or later than the file's gives 304, while one second earlier or unreadable text
// gives 200. When If-None-Match is present it decides alone, so the tag that does not match gives
// 200 despite an equal date.
TEST(StaticFiles, AnswersConditionalRequests) {
  struct Case {
    std::string since;
    std::string noneMatch;
    int status;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "", 304},      {"Mon, 07 Nov 1994 00:00:00 GMT", "", 304},
      {"Sun, 06 Nov 1994 08:49:36 GMT", "", 200},      {"garbage", "", 200},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "\"x\"", 200},
  };
  for (const auto& c : cases) {
    // An empty noneMatch means the header is left out, not sent with an empty value.
    auto a = c.noneMatch.empty()
                 ? get("/app.js", {{"If-Modified-Since", c.since}})
                 : get("/app.js", {{"If-Modified-Since", c.since}, {"If-None-Match", c.noneMatch}});
    EXPECT_EQ(a.status, c.status) << c.since;
    EXPECT_EQ(a.body.empty(), c.status == 304) << c.since;
  }
}

// Both ends of a range are inclusive, so 0-3 is four bytes. An end past the file is cut to 9, and
// "-2" means the last two bytes, 8-9. A start at 10, or a suffix of zero bytes, selects nothing
// and gives 416.
TEST(StaticFiles, ServesByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string_view contentRange, body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", "invalid range\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range\n"},
      // What cannot be parsed is ignored: the whole file.
      {"bytes=5-2", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes=abc", 200, "", "0123456789"},
      {"bytes=", 200, "", "0123456789"},
      {"bytes=0-9,0-9", 200, "", "0123456789"},  // more than the file: sent whole
  };
  for (const auto& c : cases) {
    auto a = get("/app.js", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    // A missing header reads as an empty string, so the rows with status 200 also check that no
    // Content-Range was sent.
    EXPECT_EQ(a.res.headers.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
  }

  auto multi = get("/app.js", {{"Range", "bytes=0-1, 5-6"}});
  EXPECT_EQ(multi.status, 206);
  ASSERT_TRUE(multi.contentType.starts_with("multipart/byteranges; boundary="));
  // The server picks the boundary, so it is read back from the header before the expected body can
  // be built.
  std::string boundary = multi.contentType.substr(multi.contentType.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n56\r\n--" +
                            boundary + "--\r\n");

  // If-Range with another date sends the whole file.
  EXPECT_EQ(get("/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}})
                .status,
            206);
  // If-Range needs the exact date: a later one sends the whole file, although the same date in
  // If-Modified-Since would count as unchanged.
  EXPECT_EQ(get("/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}})
                .status,
            200);
}

TEST(StaticFiles, WritesAndReadsHttpDates) {
  EXPECT_EQ(formatHttpDate(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is a leap year because it divides by 400, so this day catches a wrong century rule.
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The last value is the final second of 2099, so the round trip also covers times beyond 32
  // bits.
  for (std::int64_t t :
       {std::int64_t{0}, kModified, std::int64_t{951782400}, std::int64_t{4102444799}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
  // Only the form that formatHttpDate writes is accepted here: a full weekday with a two-digit
  // year is refused, and so is hour 24.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 24:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parseHttpDate(""), std::nullopt);
}

// The text after the last dot decides, in any letter case, so "i18n.en.js" is JavaScript. A dot in
// a directory name does not count, which leaves "a.b/README" with the default type.
TEST(StaticFiles, NamesContentTypes) {
  EXPECT_EQ(contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("i18n.en.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("favicon.ico"), "image/x-icon");
  EXPECT_EQ(contentTypeFor("LOGO.PNG"), "image/png");
  EXPECT_EQ(contentTypeFor("README"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("a.b/README"), "application/octet-stream");
}

}  // namespace
}  // namespace bw::web
