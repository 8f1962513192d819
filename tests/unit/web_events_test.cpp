// The status stream: the hub's bounded queues on their own, then GET /api/events
// over real HTTP on a manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "support/http_client.hpp"
#include "support/manual_clock.hpp"
#include "support/panel_fixture.hpp"
#include "web/events.hpp"
#include "web/sse_hub.hpp"

namespace bw::web {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;

// The expected wire form of a status event. It uses the hub's own formatter, whose output the
// first test below pins down literally.
std::string event(std::string_view json) { return SseHub::formatEvent("status", json); }

// A line break would end the data field, so the one inside the note must remain the two characters
// \n. The second case shows <, > and & written as Unicode escapes.
TEST(SseHub, FormatsEventsOnOneDataLine) {
  EXPECT_EQ(SseHub::formatEvent("status", R"({"id":"a","note":"x\ny"})"),
            "event: status\ndata: {\"id\":\"a\",\"note\":\"x\\ny\"}\n\n");
  EXPECT_EQ(SseHub::formatEvent("status", R"({"t":"<a>&"})"),
            "event: status\ndata: {\"t\":\"\\u003ca\\u003e\\u0026\"}\n\n");
}

// publish() takes a Json value and encodes it, while publishJson() takes finished text. Encoding
// twice would deliver a quoted string instead of an object.
TEST(SseHub, EncodesValuesOnce) {
  SseHub hub;
  auto sub = hub.subscribe();
  Json value = Json::object();
  value["id"] = "a";
  value["n"] = 1;
  hub.publish("status", value);
  auto got = sub->take(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], "event: status\ndata: {\"id\":\"a\",\"n\":1}\n\n");
}

// Events without a key are dropped once the queue is full, newest first: of 0 to 99 the stalled
// client keeps 0 to 63. The other client drains after each event and misses nothing.
TEST(SseHub, AFullQueueLosesPassingEventsForItsClientOnly) {
  SseHub hub;
  auto stalled = hub.subscribe();
  auto reading = hub.subscribe();
  for (int i = 0; i < 100; ++i) {
    hub.publishJson("tick", fmt::format("{}", i));
    auto got = reading->take(nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], SseHub::formatEvent("tick", fmt::format("{}", i)));
  }
  auto kept = stalled->take(nullptr);
  ASSERT_EQ(kept.size(), SseHub::kQueueCapacity);
  EXPECT_EQ(*kept.front(), SseHub::formatEvent("tick", "0"));
  EXPECT_EQ(*kept.back(), SseHub::formatEvent("tick", "63"));
  // Room again after draining.
  hub.publishJson("tick", "100");
  EXPECT_EQ(stalled->take(nullptr).size(), 1u);
}

// A status carries a key per account, and a newer one takes the place of the older one with the
// same key. Each round sends nine messages, 450 in all, yet the full queue still ends with round
// 49 for each account.
TEST(SseHub, AStalledClientKeepsTheLatestStatusOfEveryAccount) {
  SseHub hub;
  auto stalled = hub.subscribe();
  // Statuses of three accounts, many times over, among passing events and pings.
  for (int round = 0; round < 50; ++round) {
    for (std::string_view id : {"one", "two", "three"}) {
      hub.publishJson("status", fmt::format(R"({{"id":"{}","n":{}}})", id, round), statusKey(id));
      hub.publishJson("tick", fmt::format("{}", round));
      hub.ping();
    }
  }
  auto kept = stalled->take(nullptr);
  ASSERT_EQ(kept.size(), SseHub::kQueueCapacity);
  std::vector<std::string> statuses;
  for (const auto& m : kept) {
    if (m->starts_with("event: status")) statuses.push_back(*m);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{event(R"({"id":"one","n":49})"),
                                                event(R"({"id":"two","n":49})"),
                                                event(R"({"id":"three","n":49})")}));
}

// Comparing the pointers shows that both queues hold the same formatted message and not copies.
// Dropping the subscription is all it takes to leave the hub.
TEST(SseHub, SharesOneBufferAndForgetsGoneClients) {
  SseHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  EXPECT_EQ(hub.clients(), 2u);
  hub.publishJson("status", "{}");
  auto fromA = a->take(nullptr);
  auto fromB = b->take(nullptr);
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromA[0].get(), fromB[0].get());
  a.reset();
  EXPECT_EQ(hub.clients(), 1u);
  hub.publishJson("status", "{}");
  EXPECT_EQ(b->take(nullptr).size(), 1u);
}

// take() keeps the callback only when it returns nothing. The first event then fires it once, and
// the second just joins the queue.
TEST(SseHub, AnEmptyTakeWakesItsReaderOnceAtTheNextEvent) {
  SseHub hub;
  auto sub = hub.subscribe();
  int wakes = 0;
  EXPECT_TRUE(sub->take([&] { ++wakes; }).empty());
  EXPECT_EQ(wakes, 0);
  hub.publishJson("status", "1");
  hub.publishJson("status", "2");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(sub->take([&] { ++wakes; }).size(), 2u);
  hub.publishJson("status", "3");
  EXPECT_EQ(wakes, 1);  // the queue was not empty: nobody was waiting
}

class EventStream : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp(), so that statuses and onSnapshot can be filled in
  // before the panel runs.
  void start() {
    ASSERT_TRUE(f_.start());
    sid_ = f_.signIn();
    ASSERT_FALSE(sid_.empty());
  }

  // Opens a stream and reads its answer's header.
  std::unique_ptr<HttpConnection> open(int receiveBuffer = 0) {
    // A small receive buffer makes the connection clog sooner once the test stops reading.
    auto conn = std::make_unique<HttpConnection>(f_.port(), receiveBuffer);
    EXPECT_TRUE(conn->send(test::requestText(f_.port(), "GET", "/api/events",
                                             {{"Cookie", "sid=" + sid_}}, "", false)));
    // The blank line ends the header. Events may already have arrived behind it, which is why
    // text() parses everything received so far.
    EXPECT_TRUE(conn->readUntil([](std::string_view got) { return got.contains("\r\n\r\n"); }));
    return conn;
  }

  // The stream's text so far, without the HTTP framing.
  static std::string text(const HttpConnection& conn) {
    return test::parseReply(conn.received()).body;
  }
  static bool waitText(HttpConnection& conn, std::string_view want) {
    // Searches the decoded body and ignores the raw bytes passed in, because HTTP framing may fall
    // in the middle of an event.
    return conn.readUntil([&](std::string_view) { return text(conn).contains(want); });
  }

  test::PanelFixture f_;
  std::string sid_;
};

TEST_F(EventStream, StartsWithEveryAccountInOrder) {
  f_.statuses = {R"({"id":"one","state":"connected"})", R"({"id":"two","state":"qr"})",
                 R"({"id":"three","state":"starting","note":"<b>"})"};
  start();
  auto conn = open();
  auto reply = test::parseReply(conn->received());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  std::string want = event(f_.statuses[0]) + event(f_.statuses[1]) + event(f_.statuses[2]);
  ASSERT_TRUE(waitText(*conn, want)) << text(*conn);
  EXPECT_EQ(text(*conn), want);
  EXPECT_TRUE(want.contains("\\u003cb\\u003e"));
}

TEST_F(EventStream, AChangePublishedWhileTheSnapshotIsTakenIsNotLost) {
  // The account shows its first QR code just as a page opens the stream: the
  // snapshot still says "starting", so the page depends on the event.
  f_.statuses = {R"({"id":"one","state":"starting"})"};
  const std::string change = R"({"id":"one","state":"qr"})";
  // Publishes in the middle of taking the snapshot. The event can only reach this client if the
  // stream subscribes to the hub before it asks for the snapshot, and it must be sent after the
  // snapshot, or the older state would win.
  f_.onSnapshot = [&] { f_.hub.publishJson("status", change); };
  start();
  auto conn = open();
  ASSERT_TRUE(waitText(*conn, event(f_.statuses[0]) + event(change))) << text(*conn);
}

TEST_F(EventStream, CarriesPublishedEventsAndPings) {
  start();  // no account: the snapshot is empty
  auto conn = open();
  // A ping goes only to clients already subscribed, so the test waits for the subscription first.
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 1; }));
  f_.hub.ping();
  ASSERT_TRUE(waitText(*conn, ": ping\n\n"));
  EXPECT_EQ(text(*conn), ": ping\n\n");

  f_.hub.publishJson("status", R"({"id":"one"})");
  ASSERT_TRUE(waitText(*conn, event(R"({"id":"one"})")));
  f_.hub.ping();
  ASSERT_TRUE(waitText(*conn, event(R"({"id":"one"})") + ": ping\n\n"));
  EXPECT_EQ(text(*conn), ": ping\n\n" + event(R"({"id":"one"})") + ": ping\n\n");
}

TEST_F(EventStream, NeedsASession) {
  start();
  auto reply = test::httpRequest(f_.port(), "GET", "/api/events");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "{\"error\":\"未登录\"}\n");
  // The refused request must not leave a subscription behind.
  EXPECT_EQ(f_.hub.clients(), 0u);
}

TEST_F(EventStream, LeavesTheHubWhenTheClientGoes) {
  start();
  auto conn = open();
  auto other = open();
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 2; }));
  // Nothing is published between closing and the wait, so the server has to notice the closed
  // connection without a write failing.
  conn->close();
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 1; }));
  f_.hub.publishJson("status", "{}");
  EXPECT_TRUE(waitText(*other, event("{}")));
}

// 200 events of 64 KiB are about 12.5 MiB, while a full queue of 64 holds about 4 MiB. They are
// published without a key, so none replaces another and the surplus is dropped.
TEST_F(EventStream, AStalledClientHoldsNobodyUp) {
  start();
  // This client stops reading: the socket buffers fill, its stream blocks in a
  // write and its queue fills up behind it.
  auto stalled = open(4096);
  auto reading = open();
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 2; }));
  const std::string padding(64 << 10, 'x');
  constexpr int kEvents = 200;
  std::string all;
  std::size_t from = 0;
  for (int i = 0; i < kEvents; ++i) {
    std::string json = fmt::format(R"({{"n":{},"pad":"{}"}})", i, padding);
    f_.hub.publishJson("status", json);
    all += event(json);
    std::string marker = fmt::format(R"({{"n":{},)", i);
    // Waits for event i before publishing the next one, which keeps this client's queue from
    // filling. The search resumes at the last match, so it does not scan the growing text from the
    // start each time.
    ASSERT_TRUE(reading->readUntil([&](std::string_view got) {
      auto at = got.find(marker, from);
      if (at == std::string_view::npos) return false;
      from = at;
      return true;
    })) << i;
  }
  ASSERT_TRUE(reading->readUntil([&](std::string_view) { return text(*reading) == all; }));

  // The stalled client got a gap-free beginning and lost the rest.
  f_.server.stop();
  // Stopping the server ends the blocked stream, so reading to the end returns what had been sent
  // until then.
  ASSERT_TRUE(stalled->readToEnd());
  std::string got = text(*stalled);
  int events = 0;
  // Strips the events from the front in number order. A gap or a half-written event would stop the
  // loop and leave text behind, which the check below reports.
  while (got.starts_with(event(fmt::format(R"({{"n":{},"pad":"{}"}})", events, padding)))) {
    got.erase(0, event(fmt::format(R"({{"n":{},"pad":"{}"}})", events, padding)).size());
    ++events;
  }
  EXPECT_TRUE(got.empty()) << got.substr(0, 40);
  EXPECT_GT(events, 0);
  // Fewer events than were published proves that the client really fell behind; otherwise the test
  // would not have exercised a full queue.
  EXPECT_LT(events, kEvents);
}

// An open stream has no end of its own, so stop() must finish it: the client sees the end of the
// answer and the hub loses its subscriber.
TEST_F(EventStream, EndsWhenTheServerStops) {
  start();
  auto conn = open();
  ASSERT_TRUE(test::waitFor([&] { return f_.hub.clients() == 1; }));
  f_.server.stop();
  EXPECT_TRUE(conn->readToEnd());
  EXPECT_TRUE(test::waitFor([&] { return f_.hub.clients() == 0; }));
}

}  // namespace
}  // namespace bw::web
