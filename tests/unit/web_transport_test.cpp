// The panel's transport under slow, stalled, greedy and foreign clients, over
// real HTTP with time limits shortened to fractions of a second: limits follow
// progress rather than total time, requests are refused from their header
// before any body is read, no slow body holds a handler thread, a full server
// makes room without ever refusing a signed-in client, idle connections and
// open streams hold no thread, and only this machine's names reach the panel.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/json_record.hpp"
#include "support/http_client.hpp"
#include "support/panel_fixture.hpp"
#include "support/sandbox.hpp"
#include "web/answer.hpp"
#include "web/guards.hpp"
#include "web/serve_content.hpp"
#include "web/sign_in_throttle.hpp"

namespace bw::web {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;

constexpr ServerLimits kShortLimits{.headerTime = 1s,
                                    .idleTime = 3s,
                                    .progressTime = 2s,
                                    .refusedBodyTime = 2s,
                                    .maxConnections = 1000,
                                    .handlerThreads = 8,
                                    .networkThreads = 2};

class Transport : public ::testing::Test {
 protected:
  explicit Transport(ServerLimits limits = kShortLimits) : f_(limits) {}

  void SetUp() override {
    // 8 MiB of a pattern that shows any lost or repeated piece.
    {
      std::ofstream out(dir_ / "big.bin", std::ios::binary);
      for (std::uint32_t i = 0; i < (8u << 20) / 4; ++i) out.write(reinterpret_cast<char*>(&i), 4);
    }
    ASSERT_TRUE(f_.panel.handle("GET", "/api/accounts",
                                [](Request&, Response& res) { respond(res, 200, Json::array()); }));
    ASSERT_TRUE(f_.panel.handle("GET", "/api/backup", [this](Request& req, Response& res) {
      ASSERT_TRUE(serveFile(req, res, dir_ / "big.bin", "application/octet-stream"));
    }));
    ASSERT_TRUE(f_.panel.handle("POST", "/api/restore", [](Request& req, Response& res) {
      auto body = req.readBody(20 << 20);
      if (!body) {
        respondErr(res, 400, "bad body");
        return;
      }
      Json out = Json::object();
      out["size"] = body->size();
      respond(res, 200, out);
    }));
    ASSERT_TRUE(
        f_.panel.handle("PUT", "/api/a/{acc}/settings", [](Request& req, Response& res, Account&) {
          auto body = readBody(req);
          if (!body) {
            respondErr(res, 400, body.error().text);
            return;
          }
          Json out = Json::object();
          out["size"] = body->size();
          respond(res, 200, out);
        }));
    ASSERT_TRUE(f_.start());
    sid_ = f_.signIn();
    ASSERT_FALSE(sid_.empty());
  }

  test::HeaderList session() const { return {{"Cookie", "sid=" + sid_}}; }

  // Whether an API request on a fresh connection is answered.
  bool panelAnswers() {
    return test::httpRequest(f_.port(), "GET", "/api/accounts", session()).status == 200;
  }

  // Whether a settings change, which a handler thread answers, is answered.
  bool handlersAnswer() {
    test::HeaderList headers = session();
    headers.emplace_back("Content-Type", "application/json");
    return test::httpRequest(f_.port(), "PUT", "/api/a/one/settings", headers, "{}").body ==
           "{\"size\":2}\n";
  }

  test::TempDir dir_;
  test::PanelFixture f_;
  std::string sid_;
};

TEST_F(Transport, AHeaderDribbledLineByLineIsCutAtTheWholeHeaderLimit) {
  HttpConnection conn(f_.port());
  ASSERT_TRUE(conn.send("GET /api/accounts HTTP/1.1\r\n"));
  // Each line comes well within the limit; the header as a whole does not.
  int sent = 0;
  for (; sent < 20 && !conn.peerClosed(); ++sent) {
    std::this_thread::sleep_for(200ms);
    conn.send("X-Pad: 1\r\n");
  }
  EXPECT_TRUE(conn.peerClosed());
  EXPECT_LT(sent, 12);  // well before the 4 s the whole header would take
  EXPECT_TRUE(panelAnswers());
}

TEST_F(Transport, HalfSentRequestsAndOpenStreamsHoldNoThread) {
  // Far more of each than there are handler threads.
  std::vector<std::unique_ptr<HttpConnection>> halfSent;
  for (int i = 0; i < 300; ++i) {
    halfSent.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(halfSent.back()->send("GET /api/accounts HTTP/1.1\r\nHost: 127"));
  }
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(streams.back()->send(
        test::requestText(f_.port(), "GET", "/api/events", session(), "", false)));
  }
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 300; }, 20s)) << f_.hub.clients();
  EXPECT_TRUE(panelAnswers());

  f_.hub.publishJson("status", R"({"id":"one"})", statusKey("one"));
  for (auto& s : streams) {
    ASSERT_TRUE(s->readUntil([](std::string_view got) { return got.contains("\"one\""); }));
  }
  // The half-sent requests end at the header limit; the streams stay.
  for (auto& h : halfSent) EXPECT_TRUE(h->readToEnd(5s));
  EXPECT_EQ(f_.hub.clients(), 300u);
}

TEST_F(Transport, OnlyAConnectionIdleForTheWholeLimitIsClosed) {
  auto ask = [&](HttpConnection& conn) {
    conn.clearReceived();
    return conn.send(test::requestText(f_.port(), "GET", "/api/accounts", session(), "", false)) &&
           conn.readUntil([](std::string_view got) { return got.ends_with("[]\n"); });
  };
  HttpConnection asking(f_.port()), quiet(f_.port()), stream(f_.port());
  ASSERT_TRUE(ask(asking));
  ASSERT_TRUE(ask(quiet));
  ASSERT_TRUE(
      stream.send(test::requestText(f_.port(), "GET", "/api/events", session(), "", false)));
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 1; }));
  // Past the 3 s limit in all, but never more than 1 s without a request.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(ask(asking)) << i;
  }
  EXPECT_TRUE(quiet.readToEnd(1s));
  EXPECT_TRUE(quiet.peerClosed());
  EXPECT_FALSE(asking.peerClosed());
  // A stream waits for its events, not for a request.
  EXPECT_FALSE(stream.peerClosed());
  EXPECT_EQ(f_.hub.clients(), 1u);
}

TEST_F(Transport, ASlowReaderGetsTheWholeDownload) {
  // (A receive buffer below loopback's segment size would make the system
  // itself wait seconds before telling the server there is room again.)
  HttpConnection conn(f_.port());
  ASSERT_TRUE(conn.send(test::requestText(f_.port(), "GET", "/api/backup", session(), "", true)));
  // A pause well within the progress limit after every 512 KiB: the download
  // takes twice the limit in all.
  std::size_t next = 512 << 10;
  while (conn.readUntil([&](std::string_view got) { return got.size() >= next; }, 5s)) {
    std::this_thread::sleep_for(300ms);
    next += 512 << 10;
  }
  auto reply = test::parseReply(conn.received());
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 8u << 20);
  std::ifstream in(dir_ / "big.bin", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(reply.body == file);
}

TEST_F(Transport, AStalledReaderIsCutAfterTheProgressLimit) {
  HttpConnection conn(f_.port(), 16 << 10);
  ASSERT_TRUE(conn.send(test::requestText(f_.port(), "GET", "/api/backup", session(), "", false)));
  ASSERT_TRUE(conn.readUntil([](std::string_view got) { return !got.empty(); }));
  // Reads nothing more: the server gives up once its writes stop moving.
  EXPECT_TRUE(test::waitFor([&] { return f_.server.connections() == 0; }, 10s));
  ASSERT_TRUE(conn.readToEnd());
  EXPECT_LT(test::parseReply(conn.received()).body.size(), 8u << 20);
}

TEST_F(Transport, UploadsAreLimitedByProgressNotByTotalTime) {
  const std::string body(300 << 10, 'x');
  auto head = test::requestText(f_.port(), "POST", "/api/restore",
                                {{"Cookie", "sid=" + sid_},
                                 {"Content-Type", "application/json"},
                                 {"Content-Length", std::to_string(body.size())}},
                                "", true);
  // Slowly, in ten pieces.
  HttpConnection slow(f_.port());
  ASSERT_TRUE(slow.send(head));
  for (std::size_t at = 0; at < body.size(); at += body.size() / 10) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(slow.send(std::string_view(body).substr(at, body.size() / 10)));
  }
  ASSERT_TRUE(slow.readToEnd());
  EXPECT_EQ(test::parseReply(slow.received()).body, "{\"size\":307200}\n");

  // Half of it, then nothing: the read fails and the connection ends.
  HttpConnection stalled(f_.port());
  ASSERT_TRUE(stalled.send(head));
  ASSERT_TRUE(stalled.send(std::string_view(body).substr(0, body.size() / 2)));
  ASSERT_TRUE(stalled.readToEnd(10s));
  EXPECT_TRUE(panelAnswers());
}

// Whether a whole JSON answer has come (its headers and its body up to the final newline).
bool answered(HttpConnection& conn) {
  return conn.readUntil(
      [](std::string_view got) {
        auto end = got.find("\r\n\r\n");
        return end != std::string_view::npos && got.size() > end + 4 && got.ends_with("\n");
      },
      5s);
}

// The usual limits: a body must move once in 30 s, so a request answered only
// after its body would be seen waiting.
class UsualLimits : public Transport {
 protected:
  UsualLimits() : Transport(ServerLimits{.handlerThreads = 4}) {}
};

TEST_F(UsualLimits, RequestsAreRefusedFromTheirHeaderAlone) {
  const std::string port = std::to_string(f_.port());
  const std::string sid = "sid=" + sid_;
  const std::string huge = "100000000";
  // Each declares far more body than it sends (one byte, or none).
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"no session",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n{",
       401, "未登录"},
      {"no session, chunked",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{",
       401, "未登录"},
      {"no such route",
       "POST /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n{",
       404, "not found"},
      {"not JSON",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + sid +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + huge + "\r\n\r\n{",
       415, "需要 JSON 请求"},
      {"longer than the route takes",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + sid +
           "\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n{",
       400, "请求体过大"},
      {"longer than the restore takes",
       "POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + sid +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n{",
       400, "bad body"},
      {"a page's own name for this machine",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: attacker.example:" + port + "\r\nCookie: " + sid +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n{",
       403, "拒绝未知主机名的访问"},
      {"another origin",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + sid +
           "\r\nOrigin: http://attacker.example\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           huge + "\r\n\r\n{",
       403, "拒绝跨站请求"},
      {"cross-site",
       "PUT /api/a/one/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + sid +
           "\r\nSec-Fetch-Site: cross-site\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           huge + "\r\n\r\n{",
       403, "拒绝跨站请求"},
      {"HTTP/1.1 without Host",
       "PUT /api/a/one/settings HTTP/1.1\r\nCookie: " + sid +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n{",
       400, "请求格式错误"},
      {"HTTP/1.1 without Host, no body",
       "GET /api/accounts HTTP/1.1\r\nCookie: " + sid + "\r\n\r\n", 400, "请求格式错误"},
      {"HTTP/1.1 with two Host fields",
       "GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port +
           "\r\nCookie: " + sid + "\r\n\r\n",
       400, "请求格式错误"},
  };
  // All held open at once, more of them than there are handler threads.
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (const auto& c : cases) {
    open.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(open.back()->send(c.request)) << c.name;
    ASSERT_TRUE(answered(*open.back())) << c.name << ": " << open.back()->received();
    auto reply = test::parseReply(open.back()->received());
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  EXPECT_TRUE(handlersAnswer());
  // HTTP/1.0 does not know the field.
  HttpConnection old(f_.port());
  ASSERT_TRUE(old.send("GET /api/accounts HTTP/1.0\r\nCookie: " + sid + "\r\n\r\n"));
  ASSERT_TRUE(old.readToEnd(5s));
  EXPECT_EQ(test::parseReply(old.received()).status, 200);
}

TEST_F(UsualLimits, NoSlowBodyHoldsAHandlerThread) {
  // Many more than there are handler threads, none signed in, each sending
  // its huge body a byte at a time: every one is refused at once.
  std::vector<std::unique_ptr<HttpConnection>> attackers;
  for (int i = 0; i < 16; ++i) {
    attackers.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(attackers.back()->send(test::requestText(
        f_.port(), "PUT", "/api/a/one/settings",
        {{"Content-Type", "application/json"}, {"Content-Length", "100000000"}}, "", false)));
    ASSERT_TRUE(attackers.back()->send("{"));
    ASSERT_TRUE(answered(*attackers.back())) << i;
    EXPECT_EQ(test::parseReply(attackers.back()->received()).status, 401);
  }
  // A signed-in client that sends slowly is read on the network side: its
  // handler runs only once the body is whole, and the others go on meanwhile.
  const std::string body = "{\"name\":\"" + std::string(1000, 'n') + "\"}";
  test::HeaderList headers = session();
  headers.emplace_back("Content-Type", "application/json");
  const std::string text =
      test::requestText(f_.port(), "PUT", "/api/a/one/settings", headers, body, false);
  const std::size_t half = text.size() - body.size() / 2;
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(slow.back()->send(text.substr(0, half)));
  }
  EXPECT_TRUE(handlersAnswer());
  EXPECT_EQ(f_.signIn().size(), 32u);
  for (auto& conn : slow) {
    ASSERT_TRUE(conn->send(text.substr(half)));
    ASSERT_TRUE(answered(*conn));
    EXPECT_EQ(test::parseReply(conn->received()).body,
              "{\"size\":" + std::to_string(body.size()) + "}\n");
  }
}

TEST_F(Transport, ARefusedBodyIsThrownAwayForAShortWhileOnly) {
  // One that ends: the connection then serves the next request.
  const std::string refused =
      test::requestText(f_.port(), "PUT", "/api/a/one/settings",
                        {{"Content-Type", "application/json"}}, std::string(200'000, ' '), false);
  HttpConnection ending(f_.port());
  ASSERT_TRUE(ending.send(refused.substr(0, refused.size() - 100'000)));
  ASSERT_TRUE(answered(ending));
  EXPECT_EQ(test::parseReply(ending.received()).status, 401);
  ending.clearReceived();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(ending.send(refused.substr(refused.size() - 100'000)));
  ASSERT_TRUE(
      ending.send(test::requestText(f_.port(), "GET", "/api/accounts", session(), "", false)));
  ASSERT_TRUE(answered(ending));
  EXPECT_EQ(test::parseReply(ending.received()).body, "[]\n");

  // One that trickles on and on, each byte well within the progress limit,
  // is cut once the short while has passed.
  HttpConnection trickling(f_.port());
  ASSERT_TRUE(trickling.send(test::requestText(
      f_.port(), "PUT", "/api/a/one/settings",
      {{"Content-Type", "application/json"}, {"Content-Length", "100000000"}}, "", false)));
  ASSERT_TRUE(answered(trickling));
  int sent = 0;
  for (; sent < 20 && !trickling.peerClosed(); ++sent) {
    std::this_thread::sleep_for(250ms);
    trickling.send(" ");
  }
  EXPECT_TRUE(trickling.peerClosed());
  EXPECT_LT(sent, 14);  // about the 2 s the refused body may take
}

class FewConnections : public Transport {
 protected:
  FewConnections() : Transport(ServerLimits{.maxConnections = 4}) {}

  // A connection that has asked once, with a session or without, and is kept alive.
  std::unique_ptr<HttpConnection> asked(bool signedIn) {
    auto conn = std::make_unique<HttpConnection>(f_.port());
    EXPECT_TRUE(conn->send(test::requestText(
        f_.port(), "GET", "/api/accounts", signedIn ? session() : test::HeaderList{}, "", false)));
    EXPECT_TRUE(answered(*conn)) << conn->received();
    return conn;
  }
};

TEST_F(FewConnections, AFullServerMakesRoomButNeverRefusesASignedInClient) {
  ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == 0; }));
  // Idle connections without a session fill every place, one after the other.
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (std::size_t i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(f_.port()));
    ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == i + 1; }));
  }
  // A newcomer, signed in or not, takes the place of the one idle longest.
  auto signedIn = asked(true);
  EXPECT_EQ(test::parseReply(signedIn->received()).status, 200);
  EXPECT_TRUE(idle[0]->readToEnd(5s));
  auto stranger = asked(false);
  EXPECT_EQ(test::parseReply(stranger->received()).status, 401);
  EXPECT_TRUE(idle[1]->readToEnd(5s));
  EXPECT_FALSE(idle[2]->peerClosed());

  // With every place held by a signed-in client, a stranger is refused...
  idle.clear();
  stranger.reset();
  std::vector<std::unique_ptr<HttpConnection>> operators;
  operators.push_back(std::move(signedIn));
  ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == 1; }));
  for (int i = 0; i < 3; ++i) operators.push_back(asked(true));
  HttpConnection refused(f_.port());
  ASSERT_TRUE(refused.send(test::requestText(f_.port(), "GET", "/api/accounts", {}, "", false)));
  ASSERT_TRUE(refused.readToEnd()) << refused.received();
  auto reply = test::parseReply(refused.received());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"error\":\"连接太多，请稍后再试\"}\n");
  // ...and one more signed-in client is not, nor is any of them closed.
  operators.push_back(asked(true));
  EXPECT_EQ(test::parseReply(operators.back()->received()).status, 200);
  for (auto& conn : operators) EXPECT_FALSE(conn->peerClosed());
}

TEST_F(Transport, OnlyThisMachinesNamesReachThePanel) {
  const std::string port = std::to_string(f_.port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost.:" + port, 200},
      {"[::1]:" + port, 200},
      {"192.168.1.20:" + port, 200},  // the machine's own address on the network
      {"attacker.example:" + port, 403},
      {"127.0.0.1.nip.example:" + port, 403},
      {"attacker.example", 403},
      {"127.0.0.1:1", 403},
      {"127.0.0.1", 403},
      {"[::1", 403},
      {"127.0.0.1:" + port + "x", 403},
  };
  for (const auto& c : cases) {
    test::HeaderList headers = session();
    headers.emplace_back("Host", c.host);
    auto reply = test::httpRequest(f_.port(), "GET", "/api/accounts", headers);
    EXPECT_EQ(reply.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"拒绝未知主机名的访问\"}\n");
    }
  }
  // The configured host is this machine's too.
  EXPECT_TRUE(trustedHost("panel.lan:18188", 18188, "panel.lan"));
  EXPECT_FALSE(trustedHost("other.lan:18188", 18188, "panel.lan"));
  EXPECT_FALSE(trustedHost("panel.lan:18189", 18188, "panel.lan"));
}

TEST(SignInThrottle, SlowsGuessesDownWithoutLockingTheOperatorOut) {
  ManualClock clock(SysTime{});
  SignInThrottle throttle(clock);
  for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i) {
    EXPECT_EQ(throttle.attempt("10.0.0.9"), 0s) << i;
  }
  // Each further guess waits twice as long after the last, up to a minute.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    EXPECT_EQ(throttle.attempt("10.0.0.9"), wait);
    clock.advance(wait - 500ms);
    EXPECT_EQ(throttle.attempt("10.0.0.9"), 1s) << wait.count();  // not yet: not counted
    clock.advance(500ms);
    EXPECT_EQ(throttle.attempt("10.0.0.9"), 0s) << wait.count();
  }
  // Another client is not held up.
  EXPECT_EQ(throttle.attempt("127.0.0.1"), 0s);
  // A minute of quiet after the wait, or a right password, starts afresh.
  clock.advance(SignInThrottle::kLongestWait + SignInThrottle::kWindow);
  EXPECT_EQ(throttle.attempt("10.0.0.9"), 0s);
  for (int i = 1; i < SignInThrottle::kFreeAttempts; ++i) throttle.attempt("10.0.0.9");
  EXPECT_EQ(throttle.attempt("10.0.0.9"), 1s);
  throttle.succeeded("10.0.0.9");
  EXPECT_EQ(throttle.attempt("10.0.0.9"), 0s);
}

TEST_F(Transport, ThrottledSignInsAreRefusedWithoutCheckingThePassword) {
  // The fixture's sign-in started afresh; wrong guesses use up the free attempts.
  for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i) {
    auto reply = std::async(std::launch::async, [&] {
      return test::httpRequest(f_.port(), "POST", "/api/login",
                               {{"Content-Type", "application/json"}}, R"({"password":"guess"})");
    });
    ASSERT_TRUE(f_.clock.waitForWaiters(1));
    f_.clock.advance(800ms);
    EXPECT_EQ(reply.get().status, 401);
  }
  auto throttled =
      test::httpRequest(f_.port(), "POST", "/api/login", {{"Content-Type", "application/json"}},
                        R"({"password":"open sesame"})");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header("Retry-After"), "1");
  EXPECT_EQ(throttled.body, "{\"error\":\"登录尝试过于频繁，请 1 秒后再试\"}\n");
  f_.clock.advance(1s);
  EXPECT_FALSE(f_.signIn().empty());
}

// Quick routes answer from memory on the network thread: with every handler
// thread held by slow requests, the status list, the page's files, a short
// body that came with its header and a body that comes late are still served
// (the late one once it is whole).
TEST(QuickRoutes, AnswerWhileEveryHandlerThreadIsHeld) {
  test::PanelFixture f(ServerLimits{.handlerThreads = 2});
  std::atomic<int> holding = 0;
  std::atomic<bool> release = false;
  ASSERT_TRUE(f.panel.handle("GET", "/api/accounts",
                             [](Request&, Response& res) { respond(res, 200, Json::array()); }));
  ASSERT_TRUE(f.panel.handleExtra("GET", "/api/test/hold", [&](Request&, Response& res) {
    ++holding;
    while (!release) std::this_thread::yield();
    respond(res, 200, Json::object());
  }));
  ASSERT_TRUE(f.panel.handleExtra(
      "POST", "/api/test/size",
      [](Request& req, Response& res) {
        auto body = req.readBody(1 << 20);
        Json out = Json::object();
        out["size"] = body ? static_cast<std::int64_t>(body->size()) : -1;
        respond(res, 200, out);
      },
      true));
  ASSERT_TRUE(f.start());
  const std::string sid = f.signIn();
  ASSERT_FALSE(sid.empty());
  const test::HeaderList session{{"Cookie", "sid=" + sid}};
  const test::HeaderList sizeHeaders{{"Cookie", "sid=" + sid},
                                     {"Content-Type", "application/json"}};

  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<HttpConnection>(f.port()));
    ASSERT_TRUE(
        held.back()->send(test::requestText(f.port(), "GET", "/api/test/hold", session, "", true)));
  }
  ASSERT_TRUE(test::waitFor([&] { return holding == 2; }));

  EXPECT_EQ(test::httpRequest(f.port(), "GET", "/api/accounts", session).body, "[]\n");
  EXPECT_EQ(test::httpRequest(f.port(), "GET", "/", {}).status, 200);
  EXPECT_EQ(test::httpRequest(f.port(), "GET", "/api/accounts", {}).status, 401);
  EXPECT_EQ(test::httpRequest(f.port(), "POST", "/api/test/size", sizeHeaders, "hello").body,
            "{\"size\":5}\n");
  const std::string late(300'000, 'x');
  const std::string lateText =
      test::requestText(f.port(), "POST", "/api/test/size", sizeHeaders, late, true);
  const std::size_t bodyAt = lateText.size() - late.size();
  HttpConnection lateBody(f.port());
  ASSERT_TRUE(lateBody.send(lateText.substr(0, bodyAt)));
  ASSERT_TRUE(lateBody.send(lateText.substr(bodyAt)));
  ASSERT_TRUE(lateBody.readToEnd());
  EXPECT_EQ(test::parseReply(lateBody.received()).body, "{\"size\":300000}\n");
  EXPECT_EQ(holding, 2);

  release = true;
  for (auto& h : held) {
    ASSERT_TRUE(h->readToEnd());
    EXPECT_EQ(test::parseReply(h->received()).status, 200);
  }
}

// A kept-alive connection reuses the buffers of its last answer: answers of
// every size after one another, each larger or smaller than the one before and
// than the largest buffer kept, must still each come whole, on the network
// thread (quick) as on the handler pool, also when the socket takes an answer
// only in part at first.
TEST(KeptAliveConnections, AnswerEachRequestWithItsOwnBytesWhateverCameBefore) {
  test::PanelFixture f;
  for (bool quick : {true, false}) {
    ASSERT_TRUE(f.panel.handleExtra(
        "POST", quick ? "/api/test/quick" : "/api/test/pooled",
        [](Request& req, Response& res) {
          auto body = req.readBody(64);
          const std::size_t size = body ? std::stoul(*body) : 0;
          std::string text;
          for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
          respond(res, 200, text);
        },
        quick));
  }
  ASSERT_TRUE(f.start());
  const std::string sid = f.signIn();
  ASSERT_FALSE(sid.empty());
  const test::HeaderList headers{{"Cookie", "sid=" + sid}, {"Content-Type", "application/json"}};
  const std::vector<std::size_t> sizes{20'000, 3,      5'000, 0,         100'000,
                                       1,      16'000, 2'000, 9'000'000, 7};
  for (const char* route : {"/api/test/quick", "/api/test/pooled"}) {
    // A small receive buffer: the longest answer cannot go out in one write.
    HttpConnection conn(f.port(), 4096);
    std::vector<std::string> expected;
    for (std::size_t size : sizes) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
      expected.push_back('"' + text + "\"\n");
      ASSERT_TRUE(conn.send(
          test::requestText(f.port(), "POST", route, headers, std::to_string(size), false)));
      ASSERT_TRUE(conn.readUntil([&](std::string_view got) { return got.ends_with("\"\n"); }));
      EXPECT_EQ(test::parseReply(conn.received()).body, expected.back()) << route << " " << size;
      conn.clearReceived();
    }
  }
}

}  // namespace
}  // namespace bw::web
