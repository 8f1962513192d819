/*
 * Checks the texts made from connection events and durations, then the queue that hands QR codes
 * to a reader. The queue tests cover both ways a read can end without an item: the channel is
 * finished, or the reader's own stop token fires.
 */
#include "wa/events.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "wa/qr_channel.hpp"

namespace bw::wa {
namespace {

using namespace std::chrono_literals;

// A zero duration leaves the expiry sentence out, and a code without a known text is shown as its
// number.
TEST(EventsTest, DescribesTemporaryBansAsTheClientLibraryDoes) {
  EXPECT_EQ(describe(TemporaryBan{101, {}}),
            "You've been temporarily banned: you sent too many messages to people who don't have "
            "you in their address books");
  EXPECT_EQ(describe(TemporaryBan{102, 3600s}),
            "You've been temporarily banned: too many people blocked you. The ban expires in "
            "1h0m0s");
  EXPECT_EQ(describe(TemporaryBan{999, 90s}),
            "You've been temporarily banned: 999. The ban expires in 1m30s");
}

TEST(EventsTest, DescribesConnectFailureReasons) {
  EXPECT_EQ(describeReason(401), "401: logged out from another device");
  EXPECT_EQ(describeReason(402), "402: account temporarily banned");
  EXPECT_EQ(describeReason(406), "406: logged out for unknown reason");
  EXPECT_EQ(describeReason(418), "418: unknown error");
}

// Hours are the largest unit: 93784 s is 26 h (93600 s) plus 184 s, so "26h3m4s". From a minute
// up, the smaller units are written even when zero; below a second the unit changes to ms or ns.
TEST(EventsTest, FormatsDurations) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},       {15s, "15s"},      {60s, "1m0s"},
      {90s, "1m30s"},   {3600s, "1h0m0s"}, {93784s, "26h3m4s"},
      {1500ms, "1.5s"}, {250ms, "250ms"},  {1500us, "1.5ms"},
      {-15s, "-15s"},   {2ns, "2ns"},      {std::chrono::minutes(61) + 500ms, "1h1m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

TEST(QrChannelTest, HandsOutItemsInOrderAndEndsAfterTheLastOne) {
  QrChannel ch;
  ch.push({QrEvent::Code, "one", 60s, ""});
  ch.push({QrEvent::Code, "two", 20s, ""});
  ch.push({QrEvent::Success, "", {}, ""});
  // Success ended the channel, so this push has no effect. closed() is already true while the
  // earlier items are still waiting to be read.
  ch.push({QrEvent::Code, "late", 20s, ""});  // after the end: dropped
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.next()->code, "one");
  EXPECT_EQ(ch.next()->code, "two");
  EXPECT_EQ(ch.next()->event, QrEvent::Success);
  EXPECT_FALSE(ch.next().has_value());
}

TEST(QrChannelTest, CloseAndStopWakeABlockedReader) {
  QrChannel ch;
  // Starts with a value, so an empty result after the join must have come from next().
  std::optional<QrItem> got{QrItem{}};
  std::thread reader([&] { got = ch.next(); });
  ch.close();
  reader.join();
  EXPECT_FALSE(got.has_value());

  // This channel stays open; only the stop token can release the reader.
  QrChannel open;
  std::stop_source stop;
  std::thread waiting([&] { got = open.next(stop.get_token()); });
  stop.request_stop();
  waiting.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace bw::wa
