// The connection loop over a whole App on the simulated network: pairing by QR
// code and by phone code, connecting, drops, logging out, bans and other
// refusals, unlinking, and a restart that keeps the link.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/directory.hpp"
#include "support/link_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Sets just the chat, the sender and the text; the other fields keep their defaults.
wa::sim::Post textPost(std::string group, std::string from, std::string text) {
  wa::sim::Post p;
  p.chat = std::move(group);
  p.from = std::move(from);
  p.text = std::move(text);
  return p;
}

class ConnectionTest : public LinkFixture {
 protected:
  std::size_t groupCount() {
    MutexLock g(account().mu);
    return account().wa.groups.size();
  }
  std::string note() { return account().status().note; }
  std::size_t logsContaining(std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& line : fx->logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  // Creates a group of the account's phone with a second member.
  std::string makeGroup(std::string_view subject) {
    wa::sim::PhoneSpec other;
    other.number = fmt::format("4477009001{:02}", ++phones_);
    other.pushName = "Tom";
    EXPECT_TRUE(net().addPhone(other).has_value());
    wa::sim::GroupSpec desc;
    desc.subject = subject;
    desc.creator = other.number;
    desc.members = {{std::string(kPhone), true, false}};
    return net().createGroup(desc).value();
  }

 private:
  int phones_ = 0;
};

TEST_F(ConnectionTest, FreshAccountShowsRotatingQrCodesAndLinksByScan) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  EXPECT_TRUE(account().status().qr);
  EXPECT_FALSE(account().status().connected);
  std::set<std::string> codes{qrOf()};
  EXPECT_EQ(qrOf(), net().currentQr("one"));
  // A pairing code asked for meanwhile lives as long as the channel.
  ASSERT_TRUE(pairWithPhone(account(), "8613800138000").has_value());

  // The first code lasts 60 s, the next five 20 s each; then the channel ends.
  std::string last = qrOf();
  for (Duration wait : {60s, 20s, 20s, 20s, 20s}) {
    fx->clock.advance(wait);
    ASSERT_TRUE(waitFor([&] { return qrOf() != last && !qrOf().empty(); }));
    last = qrOf();
    codes.insert(last);
    EXPECT_EQ(account().status().state, "qr");
  }
  EXPECT_EQ(codes.size(), 6u);
  fx->clock.advance(20s);
  ASSERT_TRUE(waitFor([&] { return qrOf().empty(); }));
  EXPECT_FALSE(account().status().qr);
  EXPECT_EQ(account().status().pairCode, "");

  // A fresh channel with new codes 3 s after the last one ended.
  waitTimer("qr channel pause");
  auto took = advanceUntil([&] { return !qrOf().empty(); }, 10s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 3s);
  EXPECT_LE(*took, 4s);
  EXPECT_FALSE(codes.contains(qrOf()));
  EXPECT_EQ(account().status().state, "qr");

  std::string group = makeGroup("读书会");
  ASSERT_TRUE(net().scanQr("one").has_value());
  ASSERT_TRUE(waitState("connected"));
  AccountStatus s = account().status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.selfId, 8613800138000);
  EXPECT_EQ(s.nickname, "运营号1");
  EXPECT_FALSE(s.qr);
  EXPECT_EQ(s.note, "");
  EXPECT_TRUE(fx->logs.contains("[店铺] 扫码成功，正在登录 8613800138000"));
  EXPECT_TRUE(fx->logs.contains("[店铺] WhatsApp 已连接：运营号1（8613800138000）"));
  // The link is dated: the send governor's warm-up starts.
  EXPECT_EQ(account().governor.linkedAt(), fx->clock.now());
  EXPECT_TRUE(std::filesystem::exists(account().linkPath));
  EXPECT_EQ(net().world().phone(std::string(kPhone))->devices.at(0).name, "Brasswick");
  EXPECT_EQ(net().world().phone(std::string(kPhone))->devices.at(0).platform, "DESKTOP");

  // The group list is read 2 s after connecting.
  waitTimer("first group load");
  EXPECT_EQ(groupCount(), 0u);
  auto loaded = advanceUntil([&] { return groupCount() == 1; }, 5s);
  ASSERT_TRUE(loaded);
  EXPECT_GE(*loaded, 2s);
  EXPECT_LE(*loaded, 3s);
  EXPECT_EQ(groupJID(account(), groupNumber(wa::makeJid(group, wa::kGroupServer))).value().user,
            group);
}

TEST_F(ConnectionTest, PairingCodeForAPhoneNumberWithCountryCode) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  auto code = pairWithPhone(account(), "+86 138-0013-8000");
  ASSERT_TRUE(code.has_value()) << code.error().text;
  EXPECT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  EXPECT_EQ(account().status().pairCode, *code);
  EXPECT_EQ(account().status().state, "qr");  // the QR codes keep coming meanwhile
  auto asked = net().netLog();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().kind, "pair_code");
  EXPECT_EQ(asked.back().target, "8613800138000");

  ASSERT_TRUE(net().confirmPairingCode(std::string(kPhone), *code).has_value());
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(account().status().pairCode, "");
  EXPECT_EQ(account().status().selfId, 8613800138000);
  EXPECT_TRUE(account().governor.linkedAt().has_value());
  EXPECT_EQ(net().world().phone(std::string(kPhone))->devices.at(0).name, "Chrome (Windows)");

  auto again = pairWithPhone(account(), "8613800138000");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "账号当前不在待配对状态");
}

// The first three numbers are refused with the same hint: +1 (415) 55 leaves only the six digits
// 141555. The last one has a valid form and reaches the network, whose 404 is passed on unchanged.
TEST_F(ConnectionTest, PairingCodeRefusals) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  struct Case {
    std::string_view phone;
    std::string_view error;
  } cases[] = {
      {"12345", "请输入含国家区号的手机号，例如 8613800138000"},
      {"+1 (415) 55", "请输入含国家区号的手机号，例如 8613800138000"},
      {"", "请输入含国家区号的手机号，例如 8613800138000"},
      {"8613911112222", "info query returned status 404: item-not-found"},  // no such phone
  };
  for (const auto& c : cases) {
    auto code = pairWithPhone(account(), c.phone);
    ASSERT_FALSE(code.has_value()) << c.phone;
    EXPECT_EQ(code.error().text, c.error) << c.phone;
  }
  EXPECT_EQ(account().status().pairCode, "");

  // Between two QR channels the client is not connected.
  net().cutNetwork("one");
  // The request below has to fall in the gap, so the old code must be gone before it is made.
  ASSERT_TRUE(waitFor([&] { return qrOf().empty(); }));
  auto offline = pairWithPhone(account(), "8613800138000");
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().text, "还没连上 WhatsApp，请稍后再试");

  // The lost connection is the note at once; the next channel cannot connect,
  // and fresh attempts follow until the network is back.
  EXPECT_EQ(account().status().state, "disconnected");
  ASSERT_TRUE(advanceUntil(
      [&] { return note().starts_with("连接失败：couldn't dial whatsapp web websocket"); }, 10s))
      << note();
  // Counted after the first failure, so that a higher number 30 s later proves further attempts. A
  // pairing account logs each anew, while a linked one logs a run of failures once.
  std::size_t failures = logsContaining("连接 WhatsApp 失败：couldn't dial");
  fx->clock.advance(30s);
  EXPECT_EQ(account().status().state, "disconnected");
  EXPECT_GT(logsContaining("连接 WhatsApp 失败：couldn't dial"), failures);
  net().restoreNetwork("one");
  EXPECT_TRUE(advanceUntil([&] { return account().status().state == "qr"; }, 15s));
}

TEST_F(ConnectionTest, NetworkDropRecoversByItself) {
  startApp();
  link();
  std::size_t connects = logsContaining("WhatsApp 已连接");
  SteadyTime before = fx->clock.steadyNow();
  fx->clock.advance(5s);
  ASSERT_TRUE(net().drop("one").has_value());
  ASSERT_TRUE(waitState("disconnected"));
  AccountStatus s = account().status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.note, "");
  {
    MutexLock g(account().mu);
    EXPECT_GT(account().downSince, before);
  }
  // The state is published before the line is logged.
  EXPECT_TRUE(waitFor([&] { return logsContaining("连接断开，正在重连…") == 1u; }));

  ASSERT_TRUE(advanceUntil([&] { return account().status().state == "connected"; }, 10s));
  EXPECT_TRUE(account().status().connected);
  EXPECT_EQ(logsContaining("WhatsApp 已连接"), connects + 1);
}

TEST_F(ConnectionTest, ALinkedDeviceThatCannotReachWhatsAppSaysWhyAndKeepsTrying) {
  startApp();
  link();
  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected"));
  // The client's own reconnect attempts fail: the note names the failure, the
  // log says it once however many attempts fail.
  ASSERT_TRUE(advanceUntil(
      [&] { return note().starts_with("连接失败：couldn't dial whatsapp web websocket"); }, 10s))
      << note();
  // Two minutes leave room for many failed attempts, and the log must still hold a single line
  // about them.
  fx->clock.advance(2min);
  EXPECT_EQ(account().status().state, "disconnected");
  EXPECT_EQ(logsContaining("连接 WhatsApp 失败：couldn't dial"), 1u);
  EXPECT_EQ(logsContaining("WhatsApp 已连接"), 1u);

  net().restoreNetwork("one");
  ASSERT_TRUE(advanceUntil([&] { return account().status().state == "connected"; }, 1min));
  // Connecting again clears the failure note, so no old reason stays beside a working account.
  EXPECT_EQ(note(), "");
}

// During pairing a lost connection is named at once, whereas NetworkDropRecoversByItself expects
// an empty note for a linked device.
TEST_F(ConnectionTest, AConnectionLostWhileShowingQrCodesIsTheNote) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected"));
  EXPECT_EQ(note(), "连接失败：websocket disconnected");
  EXPECT_FALSE(account().status().qr);
}

TEST_F(ConnectionTest, LoggedOutFromThePhoneShowsANewQrCodeWithinTenSeconds) {
  startApp();
  link();
  // Makes sure that handling of the new connection got as far as its group timer before the logout
  // arrives.
  waitTimer("first group load");
  ASSERT_TRUE(net().logoutFromPhone("one").has_value());
  ASSERT_TRUE(waitState("loggedout"));
  EXPECT_EQ(note(), "这个号已在手机上退出了本软件的登录，请重新扫码");
  EXPECT_FALSE(account().status().connected);
  EXPECT_TRUE(fx->logs.contains("已退出登录：401: logged out from another device"));

  waitTimer("connection retry");
  auto took = advanceUntil([&] { return account().status().state == "qr"; }, 15s);
  ASSERT_TRUE(took);
  // The retry after a logout waits 10 s, longer than the 3 s pause between two QR channels.
  EXPECT_GE(*took, 10s);
  EXPECT_LE(*took, 11s);
  // The stored device was dropped: the phone scans again to link.
  EXPECT_TRUE(net().world().phone(std::string(kPhone))->devices.empty());
  ASSERT_TRUE(net().scanQr("one").has_value());
  EXPECT_TRUE(waitState("connected"));
}

TEST_F(ConnectionTest, RefusalsAndFaultsOfALiveConnection) {
  struct Case {
    std::string name;
    std::function<Result<void>(wa::sim::Network&)> fault;
    std::string state;
    std::string note;
    std::string log;
  } cases[] = {
      {"ban", [](auto& n) { return n.temporaryBan("one", 101, 2h); }, "banned",
       "WhatsApp 临时限制了这个号：You've been temporarily banned: you sent too many messages to "
       "people who don't have you in their address books. The ban expires in 2h0m0s",
       "被临时限制：You've been temporarily banned"},
      {"402", [](auto& n) { return n.connectFailure("one", 402, "account temporarily banned"); },
       "banned", "WhatsApp 拒绝连接（402 account temporarily banned），号可能被限制或封禁", ""},
      {"403", [](auto& n) { return n.connectFailure("one", 403, "forbidden"); }, "banned",
       "WhatsApp 拒绝连接（403 forbidden），号可能被限制或封禁", ""},
      {"406", [](auto& n) { return n.connectFailure("one", 406, "logged out for unknown reason"); },
       "banned", "WhatsApp 拒绝连接（406 logged out for unknown reason），号可能被限制或封禁", ""},
      {"replaced", [](auto& n) { return n.streamReplaced("one"); }, "disconnected",
       "这个号的登录被另一处顶掉了（同一会话在别处运行？）", ""},
      {"outdated", [](auto& n) { return n.clientOutdated("one"); }, "disconnected",
       "WhatsApp 要求升级客户端库，请更新本软件", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx = std::make_unique<AppFixture>(accounts_);
    startApp();
    link();
    ASSERT_TRUE(c.fault(net()).has_value());
    ASSERT_TRUE(waitState(c.state));
    EXPECT_EQ(note(), c.note);
    // Whatever the simulated network does next, the account is not working.
    EXPECT_FALSE(account().status().connected);
    if (!c.log.empty()) {
      EXPECT_TRUE(fx->logs.contains(c.log));
    }
    // Nothing recovers by itself.
    fx->clock.advance(60s);
    EXPECT_EQ(account().status().state, c.state);
  }
}

TEST_F(ConnectionTest, ATemporaryBanEndsWhenItSays) {
  startApp();
  link();
  auto connectedWithin = [&](Duration limit) {
    return advanceUntil([&] { return account().status().connected; }, limit);
  };
  ASSERT_TRUE(net().temporaryBan("one", 101, 2min).has_value());
  ASSERT_TRUE(waitState("banned"));
  fx->clock.advance(2min - 1s);
  EXPECT_FALSE(connectedWithin(0s));
  EXPECT_TRUE(connectedWithin(2s));
  EXPECT_EQ(note(), "");

  // Lengthened while it lasts, it ends at its new end: a try to connect before
  // then is refused with the time left.
  ASSERT_TRUE(net().temporaryBan("one", 101, 2min).has_value());
  ASSERT_TRUE(waitState("banned"));
  fx->clock.advance(1min);
  ASSERT_TRUE(net().temporaryBan("one", 101, 3min).has_value());
  fx->clock.advance(1min + 5s);
  ASSERT_TRUE(advanceUntil([&] { return logsContaining("被临时限制") == 3; }, 0s));
  EXPECT_EQ(account().status().state, "banned");
  fx->clock.advance(2min - 10s);
  EXPECT_FALSE(connectedWithin(0s));
  EXPECT_TRUE(connectedWithin(10s));
}

TEST_F(ConnectionTest, OtherConnectFailureCodesChangeNothing) {
  startApp();
  link();
  ASSERT_TRUE(net().connectFailure("one", 503, "service unavailable").has_value());
  // Waits for the second log line rather than the state, which could still read connected from
  // before the failure.
  ASSERT_TRUE(advanceUntil([&] { return logsContaining("WhatsApp 已连接") == 2; }, 10s));
  EXPECT_EQ(account().status().state, "connected");
  EXPECT_EQ(note(), "");
}

TEST_F(ConnectionTest, OwnNameChangesTheNicknameOthersDoNot) {
  startApp();
  std::string group = makeGroup("羽毛球");
  link();
  ASSERT_TRUE(net().setPushName("447700900101", "Thomas").has_value());
  // Events come in order: once this message's frame is there, the name change was seen.
  ASSERT_TRUE(net().post(textPost(group, "447700900101", "hi")));
  ASSERT_TRUE(frames->waitEvents(1));
  {
    MutexLock g(account().mu);
    EXPECT_EQ(account().nickname, "运营号1");
  }
  ASSERT_TRUE(net().setPushName(std::string(kPhone), "新名字").has_value());
  ASSERT_TRUE(waitFor([&] {
    MutexLock g(account().mu);
    return account().nickname == "新名字";
  }));
}

TEST_F(ConnectionTest, EventsBeyondTheQueuesBytesAreCountedAndLoggedOnceAMinute) {
  startApp();
  std::string group = makeGroup("大群");
  link();
  // The account's executor is held, so the messages wait; at about 1 MiB each,
  // the queue's bytes refuse them long before its number of entries does.
  std::atomic<bool> release = false;
  std::atomic<bool> holding = false;
  ASSERT_TRUE(account().events.post([&] {
    holding = true;
    while (!release) std::this_thread::yield();
  }));
  ASSERT_TRUE(waitFor([&] { return holding.load(); }));
  const std::string big(1 << 20, 'x');
  constexpr std::size_t kPosts = 12;
  for (std::size_t i = 0; i < kPosts; ++i) {
    ASSERT_TRUE(net().post(textPost(group, "447700900101", big)));
  }
  ASSERT_TRUE(
      waitFor([&] { return account().events.waiting() + account().eventDrops.total() == kPosts; }));
  const std::size_t kept = account().events.waiting();
  EXPECT_LT(kept, kEventQueueBytes / big.size());
  EXPECT_GE(kept, kEventQueueBytes / big.size() - 1);
  EXPECT_LE(account().events.waitingBytes(), kEventQueueBytes);

  release = true;
  ASSERT_TRUE(frames->waitEvents(kept));
  EXPECT_EQ(account().events.waitingBytes(), 0u);

  const std::string line =
      fmt::format("[店铺] 待处理的事件太多，一分钟内丢弃了 {} 条", kPosts - kept);
  fx->clock.advance(59s);
  EXPECT_EQ(logsContaining("待处理的事件太多"), 0u);
  ASSERT_TRUE(advanceUntil([&] { return logsContaining("待处理的事件太多") == 1; }, 2s));
  EXPECT_TRUE(fx->logs.contains(line)) << line;
  // A minute without drops logs nothing.
  fx->clock.advance(2min);
  EXPECT_EQ(logsContaining("待处理的事件太多"), 1u);
}

// Follows an unlink from the panel's request to the network: the logout goes out, the client is
// released, the phone loses the device, and a new QR code comes after the 10 s retry delay.
TEST_F(ConnectionTest, UnlinkLogsOutAndShowsANewQrCode) {
  startApp();
  link();
  waitTimer("first group load");
  auto reply = fx->call("POST", "/api/a/one/unlink", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // Polled rather than read once, as the logout is not assumed to be finished when the reply
  // arrives.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : net().netLog()) {
      if (e.kind == "logout") return true;
    }
    return false;
  }));
  ASSERT_TRUE(waitFor([&] { return client(account()) == nullptr; }));
  EXPECT_TRUE(net().world().phone(std::string(kPhone))->devices.empty());
  waitTimer("connection retry");
  auto took = advanceUntil([&] { return account().status().state == "qr"; }, 15s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 10s);
  EXPECT_LE(*took, 11s);

  // Unlinking while pairing just starts over with fresh codes.
  std::string shown = qrOf();
  fx->app().connections.unlink(account());
  ASSERT_TRUE(advanceUntil([&] { return !qrOf().empty() && qrOf() != shown; }, 15s));
  fx->app().connections.restartConn(account());
  fx->app().connections.restartConn(account());  // a second call finds nothing to end
}

TEST_F(ConnectionTest, UnlinkBetweenTwoQrChannelsLeavesNoClientBehind) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  // That is 60 s for the first code and five times 20 s for the others.
  fx->clock.advance(160s);  // six codes, then the channel ends
  ASSERT_TRUE(waitFor([&] { return qrOf().empty(); }));
  // Falls into the pause between two channels, when a client exists but shows no code.
  fx->app().connections.restartConn(account());
  // The abandoned client shows no more codes; the next attempt does, 10 s later.
  auto took = advanceUntil([&] { return !net().currentQr("one").empty(); }, 15s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 10s);
  ASSERT_TRUE(waitFor([&] { return !qrOf().empty(); }));
  EXPECT_EQ(qrOf(), net().currentQr("one"));
}

TEST_F(ConnectionTest, ALinkSurvivesARestart) {
  startApp();
  link();
  std::string group = makeGroup("团购");
  ASSERT_TRUE(advanceUntil([&] { return groupCount() == 1; }, 5s));
  // The number is taken before the restart and looked up after it, so it must come out the same
  // for the same group.
  std::int64_t number = groupNumber(wa::makeJid(group, wa::kGroupServer));

  restartApp();
  ASSERT_TRUE(waitState("connected"));  // no new QR code needed
  EXPECT_EQ(account().status().selfId, 8613800138000);
  // The groups are loaded anew after a restart, and the lookup below needs them.
  ASSERT_TRUE(advanceUntil([&] { return groupCount() == 1; }, 5s));
  EXPECT_EQ(groupJID(account(), number).value().user, group);
}

// Covers both kinds of attempt: an unlinked account waits for a QR code, a linked one for the
// connection. Each has its own note, and both must recover once the network answers again.
TEST_F(ConnectionTest, AnAttemptThatHearsNothingIsGivenUpAndTriedAgain) {
  struct Case {
    bool linkedFirst;
    std::string_view note;
    std::string_view recovered;
  } cases[] = {
      {false, "等待二维码超时，稍后自动重试", "qr"},
      {true, "连接 WhatsApp 超时，稍后自动重试", "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The old fixture is destroyed before the new one is built; the assignment alone would build
    // the new one first.
    fx.reset();
    fx = std::make_unique<AppFixture>(accounts_);
    startApp();
    if (c.linkedFirst) {
      link();
      restartApp();
    }
    ASSERT_TRUE(waitState(c.recovered));
    // Stalled before the restart, so that the new attempt hears nothing from its beginning.
    net().stallNetwork("one");
    fx->app().connections.restartConn(account());
    ASSERT_TRUE(advanceUntil([&] { return account().status().state == "starting"; }, 15s));
    auto gaveUp = advanceUntil([&] { return account().status().state == "disconnected"; }, 40s);
    ASSERT_TRUE(gaveUp);
    // A lower bound of 29 s, as the attempt may have begun a little before its state was seen
    // here.
    EXPECT_GE(*gaveUp, 29s);
    EXPECT_EQ(account().status().note, c.note);
    EXPECT_TRUE(fx->logs.contains(std::string(c.note)));

    net().restoreNetwork("one");
    EXPECT_TRUE(advanceUntil([&] { return account().status().state == c.recovered; }, 15s));
  }
}

TEST_F(ConnectionTest, StartsEachAccountOnce) {
  App& app = startApp();
  ASSERT_TRUE(waitState("qr"));
  // A repeated start must not give the account a second loop.
  app.start();
  ASSERT_TRUE(net().scanQr("one").has_value());
  ASSERT_TRUE(waitState("connected"));
  fx->clock.advance(30s);
  // A second connection loop would have pushed the first one out.
  EXPECT_EQ(account().status().state, "connected");
  EXPECT_EQ(logsContaining("WhatsApp 已连接"), 1u);
}

TEST(DigitsOnly, KeepsAsciiDigits) {
  EXPECT_EQ(digitsOnly("+86 138-0013-8000"), "8613800138000");
  // The first two digits are full-width characters; none of their UTF-8 bytes lies between '0' and
  // '9', so only the 3 is kept.
  EXPECT_EQ(digitsOnly("１２3a"), "3");
  EXPECT_EQ(digitsOnly(""), "");
}

// Without the simulated network the account starts as disconnected with a note, pairing is
// refused, and the simulation's web route does not exist.
TEST(NoBackend, AccountsSayTheyCannotConnect) {
  AppFixture fx;
  fx.start().start();
  EXPECT_EQ(fx.account("one").status().state, "disconnected");
  EXPECT_NE(fx.account("one").status().note, "");
  auto code = pairWithPhone(fx.account("one"), "8613800138000");
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().text, "账号当前不在待配对状态");
  EXPECT_EQ(fx.call("GET", "/api/sim/state").status, 404);
}

}  // namespace
}  // namespace bw::test
