// The simulated network's connections: QR codes, pairing, reconnection, faults,
// slow answers and persistence of links.
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "wa/errors.hpp"

#include "support/sim_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;
using wa::QrEvent;

constexpr const char* kPhone = "8613800000001";
constexpr const char* kOtherPhone = "8613800000002";

// Adds nothing to SimFixture; it only gives these tests their own suite name. The helpers phone,
// open and linked and the members net, clock, dir and logs come from the fixture. Time moves only
// when a test advances the clock, so every delay below is exact.
class SimLinkTest : public SimFixture {};

TEST_F(SimLinkTest, QrCodesRotateThenTheChannelTimesOut) {
  phone(kPhone, {}, false, "a1");
  auto a = open("a1");
  // The channel has to be taken before connect(); a request made on a live connection is refused,
  // as the next test shows.
  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  EXPECT_TRUE(a.client->isConnected());
  EXPECT_FALSE(a.client->isLoggedIn());

  std::set<std::string> codes;
  auto first = qr->next();
  ASSERT_EQ(first->event, QrEvent::Code);
  EXPECT_EQ(first->timeout, 60s);
  EXPECT_EQ(net->currentQr("a1"), first->code);
  codes.insert(first->code);
  // Tests both sides of the limit: at 59 s the first code is still current, and one second later
  // it has run out.
  clock.advance(59s);
  EXPECT_EQ(net->currentQr("a1"), first->code);
  clock.advance(1s);
  // i is the ordinal of the code being read, the first having been taken above. Each step reads a
  // code and then lets its 20 s pass, so the sixth expires at 60 + 5 * 20 = 160 s and the channel
  // has only Timeout left to give.
  for (int i = 2; i <= 6; ++i) {
    auto item = qr->next();
    ASSERT_EQ(item->event, QrEvent::Code) << i;
    EXPECT_EQ(item->timeout, 20s);
    EXPECT_EQ(net->currentQr("a1"), item->code);
    codes.insert(item->code);
    clock.advance(20s);
  }
  EXPECT_EQ(qr->next()->event, QrEvent::Timeout);
  // An empty result means that the channel has ended; Timeout is its last item.
  EXPECT_FALSE(qr->next().has_value());
  // A set drops duplicates, so six entries prove that no code was shown twice.
  EXPECT_EQ(codes.size(), 6u);
  EXPECT_EQ(net->currentQr("a1"), "");

  // The program asks again: a fresh channel with new codes.
  a.client->disconnect();
  // The disconnect above is needed although the old channel has ended: the client still counts as
  // connected, and qrChannel() refuses then.
  auto again = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  auto code = again->next();
  ASSERT_EQ(code->event, QrEvent::Code);
  EXPECT_FALSE(codes.contains(code->code));
}

TEST_F(SimLinkTest, QrChannelIsForUnlinkedDevicesBeforeConnecting) {
  phone(kPhone, {}, false, "a1");
  auto a = open("a1");
  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  EXPECT_FALSE(a.client->connect().has_value());  // already connected
  auto late = a.client->qrChannel();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "GetQRChannel must be called before connecting");
  // The refused second connect and the late channel request have not disturbed the first channel,
  // which still delivers its code.
  ASSERT_EQ(qr->next()->event, QrEvent::Code);
  a.client->disconnect();
  EXPECT_FALSE(qr->next().has_value());  // disconnecting ends the channel
  EXPECT_FALSE(a.client->isConnected());

  // Disconnecting first rules out the "before connecting" refusal, so the existing link is the
  // only reason left for the failure.
  auto b = linked("a2", kPhone);
  b.client->disconnect();
  EXPECT_FALSE(b.client->qrChannel().has_value());  // linked already
}

TEST_F(SimLinkTest, ScanningTheQrCodeLinksAndConnects) {
  // The name set here is the one the phone lists for the new device at the end of this test.
  net->setDeviceProps({"Brasswick", 7});
  // The last argument ties the phone to account a1. That is what lets scanQr("a1") find a phone
  // without being given a number.
  phone(kPhone, "店长", false, "a1");
  auto a = open("a1");
  EXPECT_FALSE(a.store->device(deadline()).value().paired());
  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  ASSERT_EQ(qr->next()->event, QrEvent::Code);

  // One scan has three results: PairSuccess on the event stream, Success on the QR channel, and
  // then a logged-in connection without another connect() by the program.
  ASSERT_TRUE(net->scanQr("a1").has_value());  // the phone meant for a1
  auto pair = a.events->next<wa::PairSuccess>();
  EXPECT_EQ(pair.id.user, kPhone);
  EXPECT_EQ(pair.id.server, wa::kUserServer);
  EXPECT_EQ(pair.id.device, 1);
  EXPECT_TRUE(pair.lid.isLid());
  EXPECT_EQ(pair.platform, "DESKTOP");
  EXPECT_EQ(qr->next()->event, QrEvent::Success);
  EXPECT_FALSE(qr->next().has_value());
  a.events->next<wa::Connected>();
  // Compares the whole list of events, so an extra or reordered one fails the test too.
  EXPECT_EQ(a.events->names(), (std::vector<std::string>{"PairSuccess", "Connected"}));
  EXPECT_TRUE(a.client->isLoggedIn());
  EXPECT_TRUE(net->online("a1"));

  // The link must also be in the store, under the same JID that the event reported. The push name
  // comes from the phone, not from the program.
  auto device = a.store->device(deadline()).value();
  EXPECT_TRUE(device.paired());
  EXPECT_EQ(device.id, pair.id);
  EXPECT_EQ(device.pushName, "店长");
  auto linkedPhone = net->phone(kPhone).value();
  ASSERT_EQ(linkedPhone.devices.size(), 1u);
  EXPECT_EQ(linkedPhone.devices[0].name, "Brasswick");
  EXPECT_EQ(linkedPhone.devices[0].account, "a1");
  EXPECT_FALSE(net->scanQr("a1").has_value());  // nothing waits for a scan now
}

TEST_F(SimLinkTest, AnExpiredQrCodeCannotBeScanned) {
  // Registered without an account, so a scan has to name the phone itself.
  phone(kPhone);
  auto a = open("a1");
  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  std::string old = qr->next()->code;
  // Exactly the life of the first code, so the channel moves on to the second and the string kept
  // in old becomes worthless.
  clock.advance(60s);
  std::string current = qr->next()->code;
  auto refused = net->scanCode(old, kPhone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "QR code expired or unknown");
  EXPECT_FALSE(net->scanQr("a1").has_value());  // no phone named, none meant for a1
  ASSERT_TRUE(net->scanCode(current, kPhone).has_value());
  a.events->next<wa::Connected>();
}

TEST_F(SimLinkTest, APairingCodeIsAcceptedOnlyFromItsPhone) {
  phone(kPhone);
  phone(kOtherPhone);
  auto a = open("a1");
  // The last two fields come back after linking: the client type as the platform "CHROME" in
  // PairSuccess, the text as the device name on the phone.
  wa::PairPhoneRequest request{kPhone, true, wa::PairClientType::Chrome, "Chrome (Windows)"};
  auto early = a.client->pairPhone(deadline(30s), request);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text, "websocket not connected");
  EXPECT_EQ(wa::errorCode(early.error()), wa::ErrorCode::NotConnected);

  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  // The QR channel stays in use while pairing by code: it gives its first code here and reports
  // Success further down, although nothing is scanned.
  ASSERT_EQ(qr->next()->event, QrEvent::Code);
  // No phone with this number was registered, which the network answers with a 404.
  auto unknown = a.client->pairPhone(deadline(30s), {"8613811112222", true, {}, "x"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().text.find("404"), std::string::npos);

  std::string code = a.client->pairPhone(deadline(30s), request).value();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-Z]{4}-[0-9A-Z]{4}"))) << code;
  // The network log records the code under the number it was issued for, so it can be read there
  // as well as from the return value.
  auto log = net->netLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, "pair_code");
  EXPECT_EQ(log.back().target, kPhone);
  EXPECT_EQ(log.back().value, code);

  // The code is right but the phone is not: a code is bound to the number it was requested for.
  EXPECT_FALSE(net->confirmPairingCode(kOtherPhone, code).has_value());
  std::string wrong = code;
  // Picks a letter that is sure to differ and still fits the format: 'A' becomes 'B', anything
  // else becomes 'A'. The refusal is thus for the value, not the shape.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  auto refused = net->confirmPairingCode(kPhone, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "wrong pairing code");
  EXPECT_FALSE(a.client->isLoggedIn());

  // Leaves out the dash at index 4 and lowers the case, so "AB12-CD34" would be typed as
  // "ab12cd34". This must be accepted, and the two refusals before it must not have used up the
  // code. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  std::string typed = code.substr(0, 4) + code.substr(5);
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(net->confirmPairingCode(kPhone, typed).has_value());
  EXPECT_EQ(a.events->next<wa::PairSuccess>().platform, "CHROME");
  EXPECT_EQ(qr->next()->event, QrEvent::Success);
  a.events->next<wa::Connected>();
  EXPECT_EQ(net->phone(kPhone)->devices.at(0).name, "Chrome (Windows)");
  EXPECT_FALSE(a.client->pairPhone(deadline(30s), request).has_value());  // linked now
}

TEST_F(SimLinkTest, ADroppedConnectionComesBackByItself) {
  phone(kPhone);
  auto a = linked("a1", kPhone);
  ASSERT_TRUE(net->drop("a1").has_value());
  a.events->next<wa::Disconnected>();
  EXPECT_FALSE(a.client->isConnected());
  EXPECT_FALSE(net->online("a1"));
  // The first reconnection comes 2 s after the drop: not yet at 1999 ms, but one millisecond
  // later.
  clock.advance(1999ms);
  EXPECT_FALSE(net->online("a1"));
  clock.advance(1ms);
  a.events->next<wa::Connected>();
  EXPECT_TRUE(a.client->isLoggedIn());
  EXPECT_EQ(a.events->names(),
            (std::vector<std::string>{"PairSuccess", "Connected", "Disconnected", "Connected"}));
}

TEST_F(SimLinkTest, ACutNetworkIsRetriedUntilRestored) {
  phone(kPhone);
  auto a = linked("a1", kPhone);
  net->cutNetwork("a1");
  a.events->next<wa::Disconnected>();
  clock.advance(2s);  // first attempt fails, next one 4 s later
  clock.advance(4s);  // second fails, next one 6 s later
  EXPECT_FALSE(net->online("a1"));
  auto second = open("a1");
  // A connect() made by the program returns the failure to its caller, whereas the automatic
  // attempts of the first client report theirs as ConnectError events.
  auto refused = second.client->connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("network is unreachable"), std::string::npos);
  net->restoreNetwork("a1");
  // Restoring the network does not trigger an attempt. The client finishes the 6 s wait begun
  // after its second failure, so 5 s is too early and the sixth second brings it back.
  clock.advance(5s);
  EXPECT_FALSE(net->online("a1"));
  clock.advance(1s);
  a.events->next<wa::Connected>();
  // Each failed attempt says why.
  EXPECT_EQ(a.events->names(),
            (std::vector<std::string>{"PairSuccess", "Connected", "Disconnected", "ConnectError",
                                      "ConnectError", "Connected"}));
}

TEST_F(SimLinkTest, EachFaultReportsItsEventAndReconnectsOnlyWhenItShould) {
  // One row per fault: how to inject it, the event it must raise, and whether the client must be
  // online again afterwards without help.
  struct Case {
    const char* name;
    std::function<Result<void>(wa::sim::Network&, const std::string&)> inject;
    const char* event;
    bool reconnects;
  };
  // A connect failure is judged by its code: 402 and 406 are final, while 503 is retried. The ban
  // lasts an hour, far longer than the 30 s each case waits.
  const Case cases[] = {
      {"drop", [](auto& n, const auto& id) { return n.drop(id); }, "Disconnected", true},
      {"failure 402", [](auto& n, const auto& id) { return n.connectFailure(id, 402, "banned"); },
       "ConnectFailure", false},
      {"failure 406", [](auto& n, const auto& id) { return n.connectFailure(id, 406, "gone"); },
       "ConnectFailure", false},
      {"failure 503", [](auto& n, const auto& id) { return n.connectFailure(id, 503, "busy"); },
       "ConnectFailure", true},
      {"stream replaced", [](auto& n, const auto& id) { return n.streamReplaced(id); },
       "StreamReplaced", false},
      {"outdated", [](auto& n, const auto& id) { return n.clientOutdated(id); }, "ClientOutdated",
       false},
      {"logged out", [](auto& n, const auto& id) { return n.logoutFromPhone(id); }, "LoggedOut",
       false},
      {"ban", [](auto& n, const auto& id) { return n.temporaryBan(id, 101, 1h); }, "TemporaryBan",
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account and phone, so no fault leaks into the next. The first uses f0
    // and 8613800000100; i is raised only on the second line, so both carry the same index.
    std::string id = fmt::format("f{}", i);
    std::string number = fmt::format("86138000001{:02}", i++);
    phone(number);
    auto a = linked(id, number);
    ASSERT_TRUE(c.inject(*net, id).has_value());
    // The three events are PairSuccess and Connected from linking, then the one raised by the
    // fault.
    ASSERT_TRUE(waitFor([&] { return a.events->size() == 3; })) << a.events->summary();
    EXPECT_EQ(a.events->names().back(), c.event);
    EXPECT_FALSE(a.client->isConnected());
    // Well past the 2 s before a first reconnection, so a client that is still offline now has
    // really given up.
    clock.advance(30s);
    if (c.reconnects) a.events->next<wa::Connected>();
    EXPECT_EQ(net->online(id), c.reconnects);
  }
}

TEST_F(SimLinkTest, FaultsCarryTheirDetails) {
  phone(kPhone);
  auto a = linked("a1", kPhone);
  ASSERT_TRUE(net->connectFailure("a1", 402, "temporarily banned").has_value());
  auto failure = a.events->next<wa::ConnectFailure>();
  EXPECT_EQ(failure.reason, 402);
  EXPECT_EQ(failure.message, "temporarily banned");
  EXPECT_FALSE(net->drop("a1").has_value());  // no live connection any more

  // After a 402 the client does not retry by itself, but the program may, and the injected failure
  // does not last beyond the connection it ended.
  ASSERT_TRUE(a.client->connect().has_value());
  a.events->next<wa::Connected>();
  ASSERT_TRUE(net->temporaryBan("a1", 102, 2h).has_value());
  auto ban = a.events->next<wa::TemporaryBan>();
  EXPECT_EQ(ban.code, 102);
  EXPECT_EQ(ban.expire, 2h);
  // The ban runs on the network's clock: 2 h less 30 min leaves the 90 min reported next.
  // connect() itself succeeds even so; the refusal arrives as an event.
  clock.advance(30min);
  ASSERT_TRUE(a.client->connect().has_value());  // still banned: told again, with the rest
  ban = a.events->next<wa::TemporaryBan>();
  EXPECT_EQ(ban.expire, 90min);
  EXPECT_FALSE(a.client->isConnected());
  clock.advance(90min);
  ASSERT_TRUE(a.client->connect().has_value());
  a.events->next<wa::Connected>();

  ASSERT_TRUE(net->logoutFromPhone("a1").has_value());
  auto out = a.events->next<wa::LoggedOut>();
  // onConnect separates the two ways of learning about a logout: false when a live connection is
  // ended, true when a later connect is refused.
  EXPECT_FALSE(out.onConnect);
  EXPECT_EQ(out.reason, 401);
  EXPECT_TRUE(net->phone(kPhone)->devices.empty());
  // The store still holds the device until the program deletes it; connecting
  // with it is refused.
  ASSERT_TRUE(a.client->connect().has_value());
  EXPECT_TRUE(a.events->next<wa::LoggedOut>().onConnect);
  ASSERT_TRUE(a.store->deleteDevice(deadline(5s)).has_value());
  EXPECT_FALSE(a.store->device(deadline()).value().paired());
  // With the device deleted the client counts as unlinked again, so a new pairing can start on the
  // same client.
  EXPECT_TRUE(a.client->qrChannel().has_value());
}

TEST_F(SimLinkTest, ASecondSessionOfTheSameDevicePushesOutTheFirst) {
  phone(kPhone);
  auto first = linked("a1", kPhone);
  // Opens the same account again and so finds the device that is already linked; no pairing is
  // needed before connecting.
  auto second = open("a1");
  ASSERT_TRUE(second.client->connect().has_value());
  second.events->next<wa::Connected>();
  first.events->next<wa::StreamReplaced>();
  EXPECT_FALSE(first.client->isConnected());
  EXPECT_TRUE(second.client->isLoggedIn());
  clock.advance(30s);
  EXPECT_FALSE(first.client->isConnected());  // no reconnection after a replacement
}

TEST_F(SimLinkTest, TheProgramsLogoutRemovesTheDevice) {
  phone(kPhone);
  auto a = linked("a1", kPhone);
  // Unlike a logout from the phone, this clears both sides at once: the device leaves the store
  // and the phone's list.
  ASSERT_TRUE(a.client->logout(deadline(10s)).has_value());
  EXPECT_FALSE(a.client->isConnected());
  EXPECT_FALSE(a.store->device(deadline()).value().paired());
  EXPECT_TRUE(net->phone(kPhone)->devices.empty());
  EXPECT_EQ(net->netLog().back().kind, "logout");
  EXPECT_FALSE(a.client->logout(deadline(10s)).has_value());  // not connected
  // The program's own logout raises neither LoggedOut nor Disconnected; code that reacts to those
  // events will not see it.
  EXPECT_EQ(a.events->names(), (std::vector<std::string>{"PairSuccess", "Connected"}));
}

TEST_F(SimLinkTest, SlowAnswersEndAtTheDeadline) {
  phone(kPhone);
  auto a = linked("a1", kPhone);
  net->setSlow("a1", 30s, "joinedGroups");
  Result<std::vector<wa::GroupInfo>> answer = fail("not yet");
  // The request blocks until the manual clock moves, so it needs a thread of its own while this
  // one advances the time.
  std::thread late([&] { answer = a.client->joinedGroups(Deadline(clock, 20s)); });
  // Advancing before the request waits would be a race: its deadline would then be counted from
  // the later time, nothing would reach it, and join() would hang.
  ASSERT_TRUE(clock.waitForWaiters(2));  // the network's timer task and the request
  clock.advance(20s);
  late.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, "context deadline exceeded");
  EXPECT_EQ(wa::errorCode(answer.error()), wa::ErrorCode::TimedOut);

  // The same 30 s delay now fits into a 60 s deadline, so the answer arrives.
  std::thread patient([&] { answer = a.client->joinedGroups(Deadline(clock, 60s)); });
  ASSERT_TRUE(clock.waitForWaiters(2));
  clock.advance(30s);
  patient.join();
  EXPECT_TRUE(answer.has_value());
  // Other requests answer at once; zero clears the fault.
  EXPECT_TRUE(a.client
                  ->sendChatPresence(deadline(), wa::makeJid(kPhone, wa::kUserServer),
                                     wa::ChatPresence::Paused, wa::PresenceMedia::Text)
                  .has_value());
  net->setSlow("a1", 0s, "joinedGroups");
  EXPECT_TRUE(a.client->joinedGroups(deadline()).has_value());
  // A deadline with no time left fails even when the answer is not delayed.
  EXPECT_FALSE(a.client->joinedGroups(Deadline(clock, 0s)).has_value());
}

TEST_F(SimLinkTest, LinkedDevicesSurviveARestart) {
  phone(kPhone, "店长");
  auto a = linked("a1", kPhone);
  // Keeps the client alive beyond its network on purpose; calls on such a leftover must return an
  // error.
  auto old = a.client;
  a = {};
  restart();
  EXPECT_TRUE(std::filesystem::exists(dir / "simnet.json"));
  EXPECT_FALSE(
      old->sendMessage(deadline(), wa::makeJid(kPhone, wa::kUserServer), wa::TextContent{"hi"})
          .has_value());  // a client of the old network fails
  old.reset();

  auto b = open("a1");
  EXPECT_TRUE(b.store->device(deadline()).value().paired());
  ASSERT_TRUE(b.client->connect().has_value());
  b.events->next<wa::Connected>();
  EXPECT_EQ(net->phone(kPhone)->pushName, "店长");
}

TEST_F(SimLinkTest, ChangesReachTheWorldFileSoonWithoutAnOrderlyEnd) {
  phone(kPhone, "店长");
  phone(kOtherPhone, "店员");
  // Enough time for the delayed write. The network is neither closed nor restarted here, so the
  // file's contents cannot come from a final save.
  clock.advance(100ms);
  auto text = readFile(dir / "simnet.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("店长"), std::string::npos);
  EXPECT_NE(text->find("店员"), std::string::npos);
}

TEST_F(SimLinkTest, ACorruptWorldFileGivesAnEmptyWorld) {
  phone(kPhone);
  // The network must be gone before the file is spoiled, or it could write its own good state over
  // the broken text.
  net.reset();
  writeText(dir / "simnet.json", "{not json");
  restart();
  EXPECT_TRUE(net->world().phones.empty());
  EXPECT_TRUE(logs.contains("模拟网络数据损坏，已重新开始"));
}

TEST_F(SimLinkTest, StoresAreOnlyOpenedForValidAccountIds) {
  // The account id becomes part of a file name, as in wa-ok_1.db below, so path characters and an
  // empty id are refused.
  EXPECT_FALSE(net->openStore("../etc").has_value());
  EXPECT_FALSE(net->openStore("").has_value());
  auto store = net->openStore("ok_1");
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "wa-ok_1.db"));
}

}  // namespace
}  // namespace bw::test
