// The panel's transport under slow, stalled, greedy and foreign clients, over
// real HTTP with time limits shortened to fractions of a second: limits follow
// progress rather than total time, one client cannot take every connection,
// idle connections and open streams hold no thread, and only this machine's
// names reach the panel.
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
                                    .connectionsPerClient = 1000,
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
    ASSERT_TRUE(f_.start());
    sid_ = f_.signIn();
    ASSERT_FALSE(sid_.empty());
  }

  test::HeaderList session() const { return {{"Cookie", "sid=" + sid_}}; }

  // Whether an API request on a fresh connection is answered.
  bool panelAnswers() {
    return test::httpRequest(f_.port(), "GET", "/api/accounts", session()).status == 200;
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

  // Half of it, then nothing: the handler's read fails and the connection ends.
  HttpConnection stalled(f_.port());
  ASSERT_TRUE(stalled.send(head));
  ASSERT_TRUE(stalled.send(std::string_view(body).substr(0, body.size() / 2)));
  ASSERT_TRUE(stalled.readToEnd(10s));
  EXPECT_TRUE(panelAnswers());
}

class FewConnections : public Transport {
 protected:
  FewConnections() : Transport(ServerLimits{.connectionsPerClient = 4}) {}
};

TEST_F(FewConnections, OneClientCannotTakeEveryConnection) {
  ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == 0; }));
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<HttpConnection>(f_.port()));
  ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == 4; }));

  HttpConnection refused(f_.port());
  ASSERT_TRUE(refused.readToEnd());
  auto reply = test::parseReply(refused.received());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"error\":\"连接太多，请稍后再试\"}\n");

  idle.pop_back();
  ASSERT_TRUE(test::waitFor([&] { return f_.server.connections() == 3; }));
  EXPECT_TRUE(panelAnswers());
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
// thread held by slow requests, the status list, the page's files and a short
// body that came with its header are still served; a body still on its way
// goes to a handler thread like any other, and is answered whole once the
// held requests are let go.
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
  EXPECT_EQ(holding, 2);

  release = true;
  for (auto& h : held) {
    ASSERT_TRUE(h->readToEnd());
    EXPECT_EQ(test::parseReply(h->received()).status, 200);
  }
  ASSERT_TRUE(lateBody.send(lateText.substr(bodyAt)));
  ASSERT_TRUE(lateBody.readToEnd());
  EXPECT_EQ(test::parseReply(lateBody.received()).body, "{\"size\":300000}\n");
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
