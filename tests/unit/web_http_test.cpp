// The panel over real HTTP: the server on 127.0.0.1, a port of its own, a manual
// clock, and stand-in handlers plugged into the route table.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "support/http_client.hpp"
#include "support/panel_fixture.hpp"
#include "web/answer.hpp"

namespace bw::web {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpConnection;
using test::httpRequest;

constexpr std::string_view kStartKey = test::PanelFixture::kStartKey;
constexpr std::string_view kJson = "application/json; charset=utf-8";

// The body of the settings route. decodeBody fills it and toJson writes it back by way of
// jsonFields, so the answer shows what was decoded; a field missing from the body keeps its
// default, as {} gives an empty name and 0.
struct SettingsBody {
  std::string name;
  std::int64_t n = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &SettingsBody::name), field("n", &SettingsBody::n)};
  }
};

// Starts a panel server for each test and signs in once. That sign-in counts: a test begins with
// one live session, sid_, which the tests that check the number of sessions rely on.
class PanelHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a handler that answers with a fixed name, so a reply shows which route was reached.
    auto ok = [](std::string who) {
      return [who](Request&, Response& res) {
        Json body = Json::object();
        body["who"] = who;
        respond(res, 200, body);
      };
    };
    ASSERT_TRUE(panel_.handle("GET", "/api/accounts", ok("accounts")));
    ASSERT_TRUE(panel_.handle("GET", "/api/library", [](Request&, Response& res) {
      Json body = Json::object();
      body["text"] = "<b>Tom & Jerry</b>";
      respond(res, 200, body);
    }));
    ASSERT_TRUE(panel_.handle("POST", "/api/media", ok("media")));
    ASSERT_TRUE(panel_.handle("POST", "/api/restore", [](Request& req, Response& res) {
      // This route reads up to 20 MiB (20,971,520 bytes), far more than the JSON routes take. An
      // empty result means that the body was too large.
      auto body = req.readBody(20 << 20);
      if (!body) {
        respondErr(res, 400, "文件过大");
        return;
      }
      Json out = Json::object();
      out["size"] = body->size();
      respond(res, 200, out);
    }));
    // The panel turns {acc} into the Account before it calls the handler, so an unknown id never
    // gets here and is answered 404.
    ASSERT_TRUE(panel_.handle("GET", "/api/a/{acc}/groups",
                              [this](Request&, Response& res, Account& account) {
                                Json body = Json::object();
                                body["acc"] = f_.accountName(&account);
                                respond(res, 200, body);
                              }));
    ASSERT_TRUE(panel_.handle("POST", "/api/a/{acc}/groups/{gid}/card",
                              [](Request& req, Response& res, Account&) {
                                Json body = Json::object();
                                // The table below pins the edges: "12x" gives 0, and a number
                                // beyond 64 bits gives the largest one, 9223372036854775807.
                                body["gid"] = req.pathInt("gid");
                                respond(res, 200, body);
                              }));
    ASSERT_TRUE(
        panel_.handle("PUT", "/api/a/{acc}/settings", [](Request& req, Response& res, Account&) {
          SettingsBody body;
          // On failure decodeBody has already written the error answer, so the handler must return
          // without touching the response.
          if (!decodeBody(req, res, body)) return;
          respond(res, 200, toJson(body));
        }));
    // Stands for a handler with a fault; the last test checks what the client and the log get to
    // see.
    ASSERT_TRUE(panel_.handle("GET", "/api/app",
                              [](Request&, Response&) { throw std::runtime_error("boom"); }));
    // Comes after all the handlers are plugged in, and before port() and signIn(), which need the
    // running server.
    ASSERT_TRUE(f_.start());
    port_ = f_.port();
    sid_ = f_.signIn();
    // Session ids have 32 characters; SignInSetsTheSessionCookie cuts the id out of the cookie by
    // that length.
    ASSERT_EQ(sid_.size(), 32u);
  }

  std::string signIn() { return f_.signIn(); }

  test::HttpReply get(std::string_view target, const HeaderList& headers = {}) {
    return httpRequest(port_, "GET", target, headers);
  }
  test::HttpReply post(std::string_view target, const HeaderList& headers, std::string_view body) {
    return httpRequest(port_, "POST", target, headers, body);
  }
  // Takes the headers by value and adds the cookie to the copy, so callers can pass a list in
  // place or none at all.
  HeaderList withSession(HeaderList headers = {}) {
    headers.emplace_back("Cookie", "sid=" + sid_);
    return headers;
  }

  // A request that waits on the clock (a wrong password): runs it on its own
  // thread and returns once it waits there.
  std::future<test::HttpReply> startWaiting(std::string body) {
    // The future of std::async waits for its thread when it is destroyed. A test must therefore
    // move the clock on until the request is answered, or it hangs at the end of the scope.
    auto reply = std::async(std::launch::async, [this, body] {
      return post("/api/login", {{"Content-Type", "application/json"}}, body);
    });
    // Without this the test could advance the clock before the request has begun to wait, and the
    // delay would then count from the later time.
    EXPECT_TRUE(clock_.waitForWaiters(1));
    return reply;
  }

  // Declared first because the three references below are bound to its members, in the order of
  // declaration.
  test::PanelFixture f_;
  Panel& panel_ = f_.panel;
  ManualClock& clock_ = f_.clock;
  test::LogCapture& logs_ = f_.logs;
  int port_ = 0;
  std::string sid_;
};

// What one request should get back. In header values "{sid}" stands for a valid
// session id and "{host}" for the server's host and port.
struct Case {
  std::string_view name;
  std::string_view method;
  std::string_view target;
  HeaderList headers;
  std::string_view body;
  int status;
  std::string_view contentType;  // prefix; "" = not checked
  // Compared with starts_with, so "" accepts any body and leaves only the status and the type to
  // be checked.
  std::string_view bodyPrefix;
};

// Sends each row as a request of its own and compares status, type and start of the body. The rows
// also fix the order of the checks: a text body without a session gets 415 and not 401, so the
// body's type is looked at before the session. An unknown account without a session gets 401 and
// not 404, so account names are not revealed to someone who is not signed in.
TEST_F(PanelHttp, AnswersTheRouteTable) {
  const std::string_view kLogin = R"({"password":"open sesame"})";
  // Rows use json[0] to put this one header beside others, and the whole list when it stands
  // alone.
  const HeaderList json = {{"Content-Type", "application/json"}};
  // Some rows come in pairs that differ in one point. A text type with an empty body passes the
  // type check and ends at 401, while the same type with a chunked body is refused with 415, so a
  // body counts even without a length. A wrong "Bearer" token is refused although the cookie is
  // valid, but "bearer" in lower case is not taken for a token and the cookie decides. PNG is
  // accepted for /api/media only, and GIF not even there.
  const Case cases[] = {
      // Unknown API paths and methods.
      {"unknown api path",
       "GET",
       "/api/nothing",
       {},
       "",
       404,
       kJson,
       "{\"error\":\"not found\"}\n"},
      {"login is POST only", "GET", "/api/login", {}, "", 404, kJson, "{\"error\":\"not found\"}"},
      {"known path, other method",
       "DELETE",
       "/api/accounts",
       {{"Cookie", "sid={sid}"}},
       "",
       404,
       kJson,
       "{\"error\":\"not found\"}"},
      {"table route not plugged in yet",
       "GET",
       "/api/config/accounts",
       {{"Cookie", "sid={sid}"}},
       "",
       404,
       kJson,
       "{\"error\":\"not found\"}"},
      {"cleaned path",
       "GET",
       "/x/../api/accounts",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"who\":\"accounts\"}"},

      // Cross-site guard.
      {"cross-site",
       "POST",
       "/api/login",
       {{"Sec-Fetch-Site", "cross-site"}, json[0]},
       kLogin,
       403,
       kJson,
       "{\"error\":\"拒绝跨站请求\"}"},
      {"same-site",
       "POST",
       "/api/login",
       {{"Sec-Fetch-Site", "same-site"}, json[0]},
       kLogin,
       403,
       kJson,
       "{\"error\":\"拒绝跨站请求\"}"},
      {"same-origin",
       "POST",
       "/api/login",
       {{"Sec-Fetch-Site", "same-origin"}, json[0]},
       kLogin,
       200,
       kJson,
       "{\"ok\":true}"},
      {"typed address",
       "POST",
       "/api/login",
       {{"Sec-Fetch-Site", "none"}, json[0]},
       kLogin,
       200,
       kJson,
       "{\"ok\":true}"},
      {"origin null",
       "POST",
       "/api/login",
       {{"Origin", "null"}, json[0]},
       kLogin,
       403,
       kJson,
       "{\"error\":\"拒绝跨站请求\"}"},
      {"origin on another port",
       "POST",
       "/api/login",
       {{"Origin", "http://127.0.0.1:1"}, json[0]},
       kLogin,
       403,
       kJson,
       "{\"error\":\"拒绝跨站请求\"}"},
      {"own origin",
       "POST",
       "/api/login",
       {{"Origin", "http://{host}"}, json[0]},
       kLogin,
       200,
       kJson,
       "{\"ok\":true}"},
      {"cross-site GET passes",
       "GET",
       "/api/accounts",
       {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"who\""},
      {"text body",
       "POST",
       "/api/logout",
       {{"Content-Type", "text/plain"}},
       "x",
       415,
       kJson,
       "{\"error\":\"需要 JSON 请求\"}"},
      {"no type with a body", "POST", "/api/logout", {}, "{}", 415, kJson, "{\"error\""},
      {"chunked text body",
       "POST",
       "/api/logout",
       {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}},
       "1\r\nx\r\n0\r\n\r\n",
       415,
       kJson,
       "{\"error\":\"需要 JSON 请求\"}"},
      {"text type, empty body",
       "POST",
       "/api/logout",
       {{"Content-Type", "text/plain"}},
       "",
       401,
       kJson,
       "{\"error\":\"未登录\"}"},
      {"media upload",
       "POST",
       "/api/media",
       {{"Content-Type", " image/png ; name=a"}, {"Cookie", "sid={sid}"}},
       "PNG",
       200,
       kJson,
       "{\"who\":\"media\"}"},
      {"media type elsewhere",
       "POST",
       "/api/restore",
       {{"Content-Type", "image/png"}, {"Cookie", "sid={sid}"}},
       "PNG",
       415,
       kJson,
       "{\"error\""},
      {"gif upload",
       "POST",
       "/api/media",
       {{"Content-Type", "image/gif"}, {"Cookie", "sid={sid}"}},
       "GIF",
       415,
       kJson,
       "{\"error\":\"需要 JSON 请求\"}"},

      // Sign-in and tokens.
      {"no session", "GET", "/api/accounts", {}, "", 401, kJson, "{\"error\":\"未登录\"}\n"},
      {"cookie",
       "GET",
       "/api/accounts",
       {{"Cookie", "a=b; sid={sid}; c=d"}},
       "",
       200,
       kJson,
       "{\"who\":\"accounts\"}\n"},
      {"unknown cookie", "GET", "/api/accounts", {{"Cookie", "sid=nope"}}, "", 401, kJson, ""},
      {"token",
       "GET",
       "/api/accounts",
       {{"Authorization", "Bearer tok-123"}},
       "",
       200,
       kJson,
       "{\"who\""},
      {"token decides alone",
       "GET",
       "/api/accounts",
       {{"Authorization", "Bearer wrong"}, {"Cookie", "sid={sid}"}},
       "",
       401,
       kJson,
       ""},
      {"lower-case bearer is no token",
       "GET",
       "/api/accounts",
       {{"Authorization", "bearer tok-123"}},
       "",
       401,
       kJson,
       ""},
      {"lower-case bearer falls back to the cookie",
       "GET",
       "/api/accounts",
       {{"Authorization", "bearer wrong"}, {"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       ""},

      // Account routes.
      {"account without session",
       "GET",
       "/api/a/nobody/groups",
       {},
       "",
       401,
       kJson,
       "{\"error\":\"未登录\"}"},
      {"unknown account",
       "GET",
       "/api/a/nobody/groups",
       {{"Cookie", "sid={sid}"}},
       "",
       404,
       kJson,
       "{\"error\":\"账号不存在\"}"},
      {"account ids keep their case",
       "GET",
       "/api/a/ONE/groups",
       {{"Cookie", "sid={sid}"}},
       "",
       404,
       kJson,
       "{\"error\":\"账号不存在\"}"},
      {"account",
       "GET",
       "/api/a/two/groups",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"acc\":\"two\"}"},
      {"HEAD of a GET route",
       "HEAD",
       "/api/a/two/groups",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       ""},
      {"number",
       "POST",
       "/api/a/one/groups/120363/card",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"gid\":120363}"},
      {"not a number",
       "POST",
       "/api/a/one/groups/12x/card",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"gid\":0}"},
      {"too large a number",
       "POST",
       "/api/a/one/groups/99999999999999999999/card",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"gid\":9223372036854775807}"},

      // JSON bodies and answers.
      {"decoded body",
       "PUT",
       "/api/a/one/settings",
       {{"Cookie", "sid={sid}"}, json[0]},
       R"({"NAME":"x","n":5,"other":1})",
       200,
       kJson,
       "{\"name\":\"x\",\"n\":5}\n"},
      {"empty body is {}",
       "PUT",
       "/api/a/one/settings",
       {{"Cookie", "sid={sid}"}, json[0]},
       "",
       200,
       kJson,
       "{\"name\":\"\",\"n\":0}"},
      {"wrong kind",
       "PUT",
       "/api/a/one/settings",
       {{"Cookie", "sid={sid}"}, json[0]},
       R"({"name":5})",
       400,
       kJson,
       "{\"error\":\"JSON 格式错误\"}\n"},
      {"not JSON",
       "PUT",
       "/api/a/one/settings",
       {{"Cookie", "sid={sid}"}, json[0]},
       "{",
       400,
       kJson,
       "{\"error\":\"JSON 格式错误\"}"},
      {"html characters escaped",
       "GET",
       "/api/library",
       {{"Cookie", "sid={sid}"}},
       "",
       200,
       kJson,
       "{\"text\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\"}\n"},

      // The start link.
      {"start link", "GET", "/go?k=start-key-abcdefghijklmn", {}, "", 302, "", ""},
      {"start link, wrong key", "GET", "/go?k=nope", {}, "", 302, "", ""},

      // Front-end files.
      {"page", "GET", "/", {}, "", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"page by name", "GET", "/index.html", {}, "", 301, "", ""},
      {"example configuration", "GET", "/config.example.json", {}, "", 404, "text/plain", "404"},
      {"missing file", "GET", "/nothing.js", {}, "", 404, "text/plain", "404 page not found"},
      {"api without slash is a file", "GET", "/api", {}, "", 404, "text/plain", "404"},
      {"static POST",
       "POST",
       "/index.html",
       {},
       "",
       405,
       kJson,
       "{\"error\":\"method not allowed\"}"},
      {"static DELETE", "DELETE", "/", {}, "", 405, kJson, "{\"error\":\"method not allowed\"}"},
  };
  // Known only once the server has its port, which is why the rows hold "{host}". The "own origin"
  // row passes because this text equals the host the request is sent to.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  for (const auto& c : cases) {
    // A copy, since the placeholders are replaced in place and the rows are const.
    HeaderList headers = c.headers;
    for (auto& [name, value] : headers) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"{sid}", sid_}, {"{host}", host}}) {
        // Replaces the first occurrence only, which is enough for one placeholder of a kind in a
        // value: "a=b; sid={sid}; c=d" keeps its other cookies. The logout rows carry no cookie,
        // so sid_ stays valid for the whole table.
        if (auto at = value.find(from); at != std::string::npos) value.replace(at, from.size(), to);
      }
    }
    auto reply = httpRequest(port_, c.method, c.target, headers, c.body);
    // EXPECT and not ASSERT, so one failing row does not hide the others; the name in the message
    // tells which one it was.
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.contentType.empty()) {
      EXPECT_TRUE(reply.header("Content-Type").starts_with(c.contentType))
          << c.name << ": " << reply.header("Content-Type");
    }
    EXPECT_TRUE(reply.body.starts_with(c.bodyPrefix)) << c.name << ": " << reply.body;
  }
}

TEST_F(PanelHttp, SignInSetsTheSessionCookie) {
  // The capital P is deliberate: field names in a body are matched without regard to case.
  auto reply =
      post("/api/login", {{"Content-Type", "application/json"}}, R"({"Password":"open sesame"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The session cookie, then the browser's device cookie (sign_in_test.cpp).
  auto cookies = reply.headersNamed("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // Skips the four characters of "sid=" and takes the 32 of the id.
  std::string sid = cookies[0].substr(4, 32);
  // 43200 seconds are the 12 hours after which the server ends the session as well.
  EXPECT_EQ(cookies[0], "sid=" + sid + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(cookies[1].starts_with("device=")) << cookies[1];
  // Each sign-in makes an id of its own instead of handing out the one from SetUp again.
  EXPECT_NE(sid, sid_);
  EXPECT_EQ(get("/api/accounts", {{"Cookie", "sid=" + sid}}).status, 200);
}

TEST_F(PanelHttp, WrongPasswordIsAnsweredAfter800ms) {
  // An empty body counts as an empty password and has to wait just as long as a wrong one.
  for (std::string body : {R"({"password":"guess"})", ""}) {
    auto reply = startWaiting(body);
    clock_.advance(799ms);
    // The clock stands 1 ms short of the delay. The 50 ms are real time and give the server a
    // chance to answer too early, which would fail here.
    EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout) << body;
    clock_.advance(1ms);
    auto got = reply.get();
    EXPECT_EQ(got.status, 401) << body;
    EXPECT_EQ(got.body, "{\"error\":\"密码错误\"}\n");
    EXPECT_TRUE(got.headersNamed("Set-Cookie").empty());
  }
}

TEST_F(PanelHttp, SessionsEndAfter12Hours) {
  auto cookie = withSession();
  // Exactly 12 hours is still inside the limit; one second more is outside.
  clock_.advance(12h);
  EXPECT_EQ(get("/api/accounts", cookie).status, 200);
  EXPECT_EQ(panel_.auth().sessions().size(), 1u);
  clock_.advance(1s);
  // The request answered at 12 hours did not prolong the session, so its lifetime runs from the
  // sign-in and not from the last use.
  EXPECT_EQ(get("/api/accounts", cookie).status, 401);
  // The refused request also removed the expired session from the list.
  EXPECT_EQ(panel_.auth().sessions().size(), 0u);
}

TEST_F(PanelHttp, NewSessionsSweepExpiredOnes) {
  // A second session beside the one from SetUp, made at the same clock time, so both run out
  // together.
  signIn();
  EXPECT_EQ(panel_.auth().sessions().size(), 2u);
  clock_.advance(12h + 1s);
  std::string fresh = signIn();
  // The sign-in removed both expired sessions and left only its own; no request with the old
  // cookies was needed for that.
  EXPECT_EQ(panel_.auth().sessions().size(), 1u);
  EXPECT_EQ(get("/api/accounts", {{"Cookie", "sid=" + fresh}}).status, 200);
}

TEST_F(PanelHttp, LogoutEndsTheSession) {
  // Without a session there is nothing to end, so the answer is 401 and the browser's cookie is
  // left alone.
  auto anonymous = post("/api/logout", {}, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.headersNamed("Set-Cookie").empty());

  auto reply = post("/api/logout", withSession(), "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // Max-Age=0 makes the browser drop the cookie. The server forgets the session too, so sending
  // the old id again, as the next check does, gets 401.
  EXPECT_EQ(reply.header("Set-Cookie"), "sid=; Path=/; Max-Age=0");
  EXPECT_EQ(get("/api/accounts", withSession()).status, 401);
  EXPECT_EQ(panel_.auth().sessions().size(), 0u);
}

TEST_F(PanelHttp, StartLinkOpensASessionForThisMachineOnly) {
  // With two values for `k` the first one decides; "other" alone would not open a session.
  auto reply = get("/go?k=start-key-abcdefghijklmn&k=other");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), "/");
  std::string cookie = reply.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("sid="));
  // Cuts the attributes off at the first semicolon and sends back "sid=<id>", as a browser would.
  EXPECT_EQ(get("/api/accounts", {{"Cookie", cookie.substr(0, cookie.find(';'))}}).status, 200);
  // The key stays valid.
  EXPECT_TRUE(get("/go?k=start-key-abcdefghijklmn").header("Set-Cookie").starts_with("sid="));
  // A wrong or missing key sets no cookie. The table above shows that a wrong key still gets the
  // redirect, so the status does not tell the two apart.
  EXPECT_TRUE(get("/go?k=nope").headersNamed("Set-Cookie").empty());
  EXPECT_TRUE(get("/go").headersNamed("Set-Cookie").empty());

  // The peer's address decides; other machines only get the redirect.
  struct Peer {
    std::string_view address;
    bool session;
  } peers[] = {{"192.0.2.10", false},
               {"10.0.0.1", false},
               {"::2", false},
               {"", false},
               {"127.0.0.2", true},
               {"::1", true},
               {"::ffff:127.0.0.1", true}};
  for (const auto& peer : peers) {
    auto req = Request::make("GET", "/go");
    req.query.emplace("k", std::string(kStartKey));
    req.remoteAddr = std::string(peer.address);
    Response res;
    panel_.serve(req, res);
    EXPECT_EQ(res.status, 302) << peer.address;
    EXPECT_EQ(res.headers.has("Set-Cookie"), peer.session) << peer.address;
  }
}

TEST(Answers, AnErrorIsTheTextATreeWouldGive) {
  // The messages cover plain text, characters that JSON or the HTML escaping must change, and a
  // byte that is not UTF-8.
  for (std::string_view message :
       {"请求体过大", "名称 <b>&amp;</b> \"引号\" \\", "bad \xff byte"}) {
    Response res;
    respondErr(res, 409, message);
    Json tree = Json::object();
    tree["error"] = std::string(message);
    EXPECT_EQ(res.status, 409);
    // The text of respondErr must equal byte for byte what building a tree, dumping it and
    // escaping it gives, with the newline that ends each answer.
    EXPECT_EQ(res.body, escapeHtmlInJson(dumpJson(tree)) + "\n") << message;
  }
}

TEST_F(PanelHttp, BodiesOverTheLimitAreRefused) {
  const std::string over(kMaxJsonBody + 1, ' ');
  // One byte over the limit. The error names the size and not the JSON format, so the length is
  // checked before anything is parsed.
  auto reply = httpRequest(port_, "PUT", "/api/a/one/settings",
                           withSession({{"Content-Type", "application/json"}}), over);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"请求体过大\"}\n");

  // Exactly at the limit is read (and then found not to be JSON).
  const std::string atLimit = "{" + std::string(kMaxJsonBody - 2, ' ') + "}";
  reply = httpRequest(port_, "PUT", "/api/a/one/settings",
                      withSession({{"Content-Type", "application/json"}}), atLimit);
  // White space between two braces is an empty object, so the settings keep their defaults and the
  // answer is 200.
  EXPECT_EQ(reply.status, 200);

  // A route with its own limit takes more.
  const std::string big(3 << 20, 'x');
  reply = httpRequest(port_, "POST", "/api/restore",
                      withSession({{"Content-Type", "application/json"}}), big);
  EXPECT_EQ(reply.status, 200);
  // 3 << 20 is 3145728. The route's handler asks readBody for up to 20 MiB, so the JSON limit does
  // not apply to it.
  EXPECT_EQ(reply.body, "{\"size\":3145728}\n");
}

TEST_F(PanelHttp, ChunkedBodiesAreCountedAsTheyArrive) {
  std::string chunked;
  // Chunk sizes are written in hexadecimal: "10000" is 0x10000, or 65536 bytes. Twenty chunks make
  // 1,310,720 bytes, which is over the limit although no single chunk is.
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // The chunk of size 0 ends the body, so the request is well formed and only its total size is at
  // fault.
  chunked += "0\r\n\r\n";
  auto reply = httpRequest(
      port_, "PUT", "/api/a/one/settings",
      withSession({{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}),
      chunked);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"请求体过大\"}\n");
}

TEST_F(PanelHttp, UnreadBodiesAreNeverTakenForTheNextRequest) {
  // A body that ends in something like a request, sent to a route that refuses
  // before reading it; then a real request on the same connection.
  HttpConnection conn(port_);
  // The hidden request carries a valid session, so it would be answered 200 if the server took it
  // for a request. The 16 KiB of spaces before it keep it away from the header of the outer one.
  std::string hidden = std::string(16 << 10, ' ') +
                       test::requestText(port_, "GET", "/api/accounts", withSession(), "", false);
  ASSERT_TRUE(conn.send(test::requestText(port_, "POST", "/api/logout",
                                          {{"Content-Type", "application/json"}}, hidden, false)));
  // The end of the error body marks the first reply as complete; the connection stays open, so
  // reading to its end would not work here.
  ASSERT_TRUE(conn.readUntil([](std::string_view got) { return got.ends_with("未登录\"}\n"); }));
  EXPECT_EQ(test::parseReply(conn.received()).status, 401);
  // Drops the first reply, so that the checks below see only what comes after it.
  conn.clearReceived();
  // Asks for an unknown path on purpose: its 404 cannot be confused with the 200 that the hidden
  // request would bring.
  ASSERT_TRUE(conn.send(test::requestText(port_, "GET", "/api/nothing", {}, "", true)));
  ASSERT_TRUE(conn.readToEnd());
  EXPECT_EQ(test::parseReply(conn.received()).status, 404);
  // The search starts at 1 to pass over the status line of the reply itself; a second "HTTP/1.1"
  // would be an answer to the hidden request.
  EXPECT_EQ(conn.received().find("HTTP/1.1", 1), std::string::npos) << conn.received();

  // A long unread body ends the connection instead of being read.
  HttpConnection big(port_);
  // Announces 314,572,800 bytes and sends none of them. A server that tried to read the body first
  // would wait here instead of answering.
  ASSERT_TRUE(big.send(test::requestText(
      port_, "POST", "/api/logout",
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(300 << 20)}}, "",
      false)));
  ASSERT_TRUE(big.readToEnd());
  auto refused = test::parseReply(big.received());
  EXPECT_EQ(refused.status, 401);
  // The reply says that the connection ends, so a client does not send its next request where the
  // server would expect the rest of the body.
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_EQ(refused.body, "{\"error\":\"未登录\"}\n");
}

TEST_F(PanelHttp, PipelinedRequestsWithBodiesAreEachAnsweredFromTheirOwnBody) {
  // Sent in one piece: each body is in the buffer with its header and the next request.
  HttpConnection conn(port_);
  std::string requests;
  // The sizes differ, so each answer shows whose body was counted, and they neither rise nor fall
  // throughout, so a mix-up in the order shows too. The 3 marks the last request, which alone
  // passes true to requestText.
  for (std::size_t size : {5, 17, 3}) {
    requests += test::requestText(port_, "POST", "/api/restore",
                                  withSession({{"Content-Type", "application/json"}}),
                                  std::string(size, 'x'), size == 3);
  }
  ASSERT_TRUE(conn.send(requests));
  ASSERT_TRUE(conn.readToEnd());
  std::vector<std::string> bodies;
  std::string_view rest = conn.received();
  // Takes the replies apart one by one: a blank line ends the header, and the body runs to the
  // next newline. It relies on each body ending in a newline and holding no other, as the JSON
  // answers here do.
  for (auto at = rest.find("\r\n\r\n"); at != std::string_view::npos; at = rest.find("\r\n\r\n")) {
    auto end = rest.find('\n', at + 4);
    // `at + 4` steps over the blank line's four bytes, and the length leaves out the newline. For
    // {"size":5} the newline is at `at + 14`, which gives 10 characters.
    bodies.emplace_back(rest.substr(at + 4, end - at - 4));
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"size\":5}", "{\"size\":17}", "{\"size\":3}"}));
}

TEST_F(PanelHttp, ServesFileRangesAsWritten) {
  const std::string page = get("/").body;
  // Makes sure that the range asked for below lies inside the page.
  ASSERT_GT(page.size(), 20u);
  auto reply = get("/", {{"Range", "bytes=2-9"}, {"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(reply.status, 206);
  // Both ends of a range are included, so 2-9 is 8 bytes.
  EXPECT_EQ(reply.body, page.substr(2, 8));
  EXPECT_EQ(reply.header("Content-Range"), "bytes 2-9/" + std::to_string(page.size()));
  // The client offers gzip, yet the part is sent unencoded, so its offsets count bytes of the page
  // as written.
  EXPECT_EQ(reply.header("Content-Encoding"), "");

  auto whole = get("/", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(whole.body, page);
  std::string modified = whole.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sends the server's own time back unchanged; the page is not newer than that, so the answer is
  // 304 without a body.
  auto again = get("/", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  auto head = httpRequest(port_, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));

  // Ranges mean nothing to API answers.
  auto api = get("/api/accounts", withSession({{"Range", "bytes=0-1"}}));
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, "{\"who\":\"accounts\"}\n");
}

TEST_F(PanelHttp, KeepsTheHandlersOfTheTableApart) {
  // These handlers do nothing, because only the result of handle() is of interest and no request
  // is sent.
  auto plain = [](Request&, Response&) {};
  auto withAcc = [](Request&, Response&, Account&) {};
  // Refused in turn: a path that is not in the table, a known path with another method, a path
  // with {acc} for a handler that takes no Account, and a path without {acc} for one that does.
  // The mismatch shows when the handler is plugged in, not at the first request.
  EXPECT_FALSE(panel_.handle("GET", "/api/unknown", plain));
  EXPECT_FALSE(panel_.handle("POST", "/api/accounts", plain));
  EXPECT_FALSE(panel_.handle("GET", "/api/a/{acc}/leads", plain));
  EXPECT_FALSE(panel_.handle("GET", "/api/global", withAcc));
  // Signing in and the start link have to be open to everyone, since they are what creates a
  // session. Routes are looked up by their pattern, so the braces are part of the text.
  EXPECT_EQ(Panel::accessOf("POST", "/api/login"), Panel::Access::Public);
  EXPECT_EQ(Panel::accessOf("GET", "/go"), Panel::Access::Public);
  EXPECT_EQ(Panel::accessOf("DELETE", "/api/blacklist/{qq}"), Panel::Access::Login);
  EXPECT_EQ(Panel::accessOf("GET", "/api/a/{acc}/qr.png"), Panel::Access::Account);
}

TEST_F(PanelHttp, ExtraRoutesNeitherTakeOverTheTableNorLeaveTheApi) {
  // A route of the table keeps the access the table gives it.
  auto plain = [](Request&, Response&) {};
  // The first two belong to the table, one for each kind of access, and the third lies outside
  // /api/.
  EXPECT_FALSE(panel_.handleExtra("GET", "/api/accounts", plain));
  EXPECT_FALSE(panel_.handleExtra("GET", "/api/a/{acc}/qr.png", plain));
  EXPECT_FALSE(panel_.handleExtra("GET", "/elsewhere", plain));
}

TEST_F(PanelHttp, AHandlerThatThrowsIsAnswered500) {
  auto reply = get("/api/app", withSession());
  EXPECT_EQ(reply.status, 500);
  // The client gets a fixed text; what the exception said appears only in the log, together with
  // the method and the path.
  EXPECT_EQ(reply.body, "{\"error\":\"内部错误\"}\n");
  EXPECT_TRUE(logs_.contains("面板请求出错：GET /api/app: boom"));
}

}  // namespace
}  // namespace bw::web
