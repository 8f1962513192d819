// Routing and the request's own parsing: path cleaning, path values, numbers,
// cookies and body limits.
#include <gtest/gtest.h>

#include <limits>

#include "web/auth.hpp"
#include "web/guards.hpp"
#include "web/router.hpp"

namespace bw::web {
namespace {

// Builds the routes for the table test. Each handler writes its own name and the path values it
// got into the body, so one string shows both which route won and what it captured.
Router tableRouter() {
  Router r;
  auto named = [](std::string name) {
    // The name is captured by copy because the handler runs long after named() has returned.
    return [name](Request& req, Response& res) {
      res.body = name;
      for (const auto& [k, v] : req.pathValues) res.body += " " + k + "=" + v;
    };
  };
  // An empty method stands for any method, and a pattern ending in a slash also takes what lies
  // below it. These two are the fallbacks when no closer route fits.
  r.add("", "/", named("files"));
  r.add("", "/api/", named("api"));
  r.add("GET", "/api/a/{acc}/groups", named("groups"));
  r.add("GET", "/api/a/{acc}/groups/{gid}/members", named("members"));
  r.add("POST", "/api/a/{acc}/broadcast/cancel", named("cancel"));
  r.add("POST", "/api/a/{acc}/broadcast", named("broadcast"));
  // Added after the {acc} pattern that also fits this path, yet it must win: a literal segment
  // beats a placeholder whatever the order of adding.
  r.add("GET", "/api/a/special/groups", named("literal"));
  r.add("PUT", "/api/library/{id}", named("put"));
  r.add("DELETE", "/api/library/{id}", named("delete"));
  r.add("", "/api/any", named("any method"));
  r.add("GET", "/api/any", named("get"));
  return r;
}

TEST(Router, PicksTheMostSpecificRoute) {
  const Router router = tableRouter();
  // HEAD is answered by the GET route. A known path with the wrong method falls back to "api"
  // instead of failing, and so does one with an extra slash at the end. "/api" without its slash
  // is not under "/api/" and goes to "files". For /api/any the GET route beats the one for any
  // method, which still takes PATCH.
  struct Case {
    std::string_view method, path, want;
  } cases[] = {
      {"GET", "/", "files"},
      {"GET", "/app.js", "files"},
      {"POST", "/static/x", "files"},
      {"GET", "/api", "files"},
      {"GET", "/api/", "api"},
      {"GET", "/api/nothing", "api"},
      {"GET", "/api/a/one/groups", "groups acc=one"},
      {"HEAD", "/api/a/one/groups", "groups acc=one"},
      {"POST", "/api/a/one/groups", "api"},
      {"GET", "/api/a/one/groups/", "api"},
      {"GET", "/api/a/one/groups/42/members", "members acc=one gid=42"},
      {"GET", "/api/a/special/groups", "literal"},
      {"GET", "/api/a//groups", "api"},
      {"POST", "/api/a/x/broadcast", "broadcast acc=x"},
      {"POST", "/api/a/x/broadcast/cancel", "cancel acc=x"},
      {"PUT", "/api/library/a.png", "put id=a.png"},
      {"DELETE", "/api/library/a.png", "delete id=a.png"},
      {"GET", "/api/library/a.png", "api"},
      {"GET", "/api/any", "get"},
      {"PATCH", "/api/any", "any method"},
  };
  for (const auto& c : cases) {
    auto req = Request::make(std::string(c.method), std::string(c.path));
    Response res;
    ASSERT_TRUE(router.dispatch(req, res)) << c.path;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
  }
}

TEST(Router, ReplacesAHandlerAndReportsNoMatch) {
  Router router;
  router.add("GET", "/x", [](Request&, Response& res) { res.body = "old"; });
  // Adding the same method and pattern again replaces the handler, so the last one added answers.
  router.add("GET", "/x", [](Request&, Response& res) { res.body = "new"; });
  EXPECT_TRUE(router.has("GET", "/x"));
  EXPECT_FALSE(router.has("POST", "/x"));
  auto req = Request::make("GET", "/x");
  Response res;
  ASSERT_TRUE(router.dispatch(req, res));
  EXPECT_EQ(res.body, "new");
  auto other = Request::make("GET", "/y");
  // This router has no fallback route, so dispatch reports false and leaves the answer to its
  // caller.
  EXPECT_FALSE(router.dispatch(other, res));
}

TEST(Request, CleansPaths) {
  // Repeated slashes and "." vanish, ".." removes the segment before it and stops at the root, and
  // a trailing slash is kept. So "/a/b/.." becomes "/a/", and "/x/../api/login" becomes the plain
  // login path.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/x/../api/login", "/api/login"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Request, ReadsNumbersFromThePath) {
  using Limits = std::numeric_limits<std::int64_t>;
  // The whole text must be a number with an optional sign; anything else reads as 0, which a
  // caller can't tell from a real 0. Values out of range stick to the nearest limit:
  // 9223372036854775808 is one too many and gives the maximum.
  struct Case {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"120363", 120363},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"", 0},
      {"12x", 0},
      {"abc", 0},
      {"-", 0},
      {"1.5", 0},
      {"9223372036854775807", Limits::max()},
      {"9223372036854775808", Limits::max()},
      {"-9223372036854775808", Limits::min()},
      {"-99999999999999999999", Limits::min()},
  };
  for (const auto& c : cases) {
    Request req;
    req.pathValues["gid"] = std::string(c.text);
    EXPECT_EQ(req.pathInt("gid"), c.want) << c.text;
  }
}

TEST(Request, FindsCookies) {
  Request req;
  // The two headers differ in case but are both searched, in order, so the first sid wins and lang
  // is still found in the second. Quotes around a value are removed.
  req.headers.add("Cookie", "theme=dark; sid=\"abc\"");
  req.headers.add("cookie", "sid=second; lang=en");
  EXPECT_EQ(req.cookie("sid"), "abc");
  EXPECT_EQ(req.cookie("lang"), "en");
  EXPECT_EQ(req.cookie("theme"), "dark");
  EXPECT_EQ(req.cookie("none"), std::nullopt);
  Request empty;
  empty.headers.add("Cookie", "sid=");
  // A cookie that is present but empty gives an empty string, not nullopt as a missing one does.
  EXPECT_EQ(empty.cookie("sid"), "");
}

TEST(Request, ReadsBodiesUpToALimit) {
  auto exact = Request::make("POST", "/x", "12345");
  // The limit is inclusive: five bytes pass a limit of five.
  EXPECT_EQ(exact.readBody(5), "12345");
  EXPECT_EQ(exact.readBody(5).error(), BodyError::Broken);  // only once

  // A declared length over the limit is refused, and the body stays for a larger one.
  auto declared = Request::make("POST", "/x", "123456");
  EXPECT_EQ(declared.readBody(5).error(), BodyError::TooLarge);
  EXPECT_EQ(declared.readBody(6), "123456");

  // A chunked body declares no length: what came is counted.
  Request chunked;
  chunked.chunked = true;
  chunked.setBody(std::string(30, 'c'));
  // The limit of 7 is checked against the 30 bytes that arrived.
  EXPECT_EQ(chunked.readBody(7).error(), BodyError::TooLarge);

  // The server found it longer than the route takes and did not keep it.
  Request dropped;
  dropped.chunked = true;
  dropped.setBodyTooLarge();
  // The mark alone decides: even a limit of 1 MiB gives TooLarge, though no body was set here.
  EXPECT_EQ(dropped.readBody(1 << 20).error(), BodyError::TooLarge);

  Request none;
  // A request without a body reads as empty even with a limit of zero, and that is no error.
  EXPECT_EQ(none.readBody(0), "");
}

TEST(Guards, ReadTheHostOfAnOrigin) {
  // The host keeps its port and the brackets of an IPv6 address, while scheme, user part and path
  // are dropped. Without a scheme, or with a space in the host, the result is empty.
  struct Case {
    std::string_view origin, host;
  } cases[] = {
      {"http://127.0.0.1:18188", "127.0.0.1:18188"},
      {"https://example.com", "example.com"},
      {"http://[::1]:8080/path?q", "[::1]:8080"},
      {"http://user@host:1", "host:1"},
      {"null", ""},
      {"127.0.0.1:18188", ""},
      {"://x", ""},
      {"http://exa mple.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originHost(c.origin), c.host) << c.origin;
}

TEST(Auth, KnowsLoopbackAddresses) {
  // All of 127.x.x.x counts, and an IPv4 address mapped into IPv6 is judged by the IPv4 part. Only
  // bare addresses are understood, so a name such as localhost or an address with a port is not
  // loopback.
  struct Case {
    std::string_view ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},
      {"::1", true},           {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},    {"10.0.0.1", false},
      {"::2", false},          {"::ffff:10.0.0.1", false},
      {"localhost", false},    {"", false},
      {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.ip), c.loopback) << c.ip;
}

TEST(Auth, ComparesSecretsByDigest) {
  EXPECT_TRUE(sameDigest(sha256("secret"), sha256("secret")));
  EXPECT_FALSE(sameDigest(sha256("secret"), sha256("secreT")));
  // Digests have the same size whatever the input, so even an empty text can be compared with a
  // longer one.
  EXPECT_FALSE(sameDigest(sha256(""), sha256("secret")));
  // The digest of "abc" (FIPS 180-2 example).
  auto d = sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  // A SHA-256 digest has 32 bytes, so index 31 is the last one.
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
}  // namespace bw::web
