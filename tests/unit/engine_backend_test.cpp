// The engine backend over the real engine process, with a fake WhatsApp in
// place of Baileys' socket (engine/test/fake-socket.js): linking, requests and
// WhatsApp's refusals, and the faults of the process itself. Skipped when Node
// or the engine's packages are not installed (scripts/setup installs both).
#include "wa/engine/engine_backend.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine_start.hpp"
#include "support/sim_fixture.hpp"
#include "wa/engine/wire.hpp"
#include "wa/errors.hpp"

namespace bw::wa::engine {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;

constexpr const char* kPhone = "8613911111111";
constexpr const char* kAlice = "8613800138000";
constexpr const char* kGroup = "120363041234567890@g.us";

// Builds a JID on the user server from bare digits, so the tests can also write short numbers such
// as user("861").
Jid user(const char* phone) { return makeJid(phone, kUserServer); }
Jid group() { return parseJid(kGroup).value(); }

// The recorder is shared with the event handler given to the client, so an event that arrives
// after an Account was reset still has somewhere to go.
struct Account {
  std::shared_ptr<Store> store;
  std::shared_ptr<Client> client;
  std::shared_ptr<EventRecorder> events;
};

// Each test gets its own directory, control pipe, request log and backend. Deadlines are measured
// on clock_, which stands still until a test advances it, while the engine is a real process that
// runs in real time. That is why tests wait for a named wait on the clock before they move it.
class EngineBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path source(BW_SOURCE_DIR);
    // The extra argument makes the engine load the scripted socket; findEngine appends such
    // arguments after the script's path.
    auto command =
        findEngine({source / "engine"},
                   {"--socket=" + (source / "engine" / "test" / "fake-socket.js").string()});
    // Skipping returns from SetUp here, with backend_ still null and controlFd_ still -1. TearDown
    // runs all the same and has to cope with both.
    if (!command) GTEST_SKIP() << command.error().text;
    control_ = dir_ / "control";
    ASSERT_EQ(::mkfifo(control_.c_str(), 0600), 0);
    // Read-write, so the open does not wait for the engine to open its end.
    controlFd_ = ::open(control_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(controlFd_, 0);
    ::setenv("BW_FAKE_CONTROL", control_.c_str(), 1);
    ::setenv("BW_FAKE_LOG", (dir_ / "requests.jsonl").c_str(), 1);
    // Built after the two variables are set, because a child process gets its environment when it
    // starts.
    backend_ =
        std::make_unique<EngineBackend>(clock_, log_, dir_.path(), *command, bw::engineStarter());
    // The linking test finds this name again as the first element of "browser" in the logged
    // "socket" request.
    backend_->setDeviceProps(DeviceProps{"Brasswick", 7});
  }

  void TearDown() override {
    // The backend ends before its control pipe does: closing the descriptor first could leave the
    // pipe without a writer, which a reader takes for the end of its input.
    backend_.reset();
    if (controlFd_ >= 0) ::close(controlFd_);
    ::unsetenv("BW_FAKE_CONTROL");
    ::unsetenv("BW_FAKE_LOG");
  }

  // Tells the fake WhatsApp to do something (fake-socket.js: commands) and
  // waits until it has. REQUIRES: the engine runs (an account connected).
  void world(Json command) {
    // The number ties a command to its "done" record, so the record of an earlier command cannot
    // end the wait. Numbers start at 1, so a record without "n" reads as 0 and matches none.
    int n = ++commands_;
    command["n"] = n;
    // One command is one line; the newline ends it.
    std::string line = dumpJson(command) + "\n";
    // A short write would leave half a command in the pipe, so the full length is demanded. A
    // failed ASSERT returns from world() alone: the test is marked as failed but goes on after the
    // call.
    ASSERT_EQ(::write(controlFd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(test::waitFor([&] {
      for (auto& r : requests()) {
        if (r.value("op", "") == "done" && r.value("n", 0) == n) return true;
      }
      return false;
    })) << line;
  }

  // Every request the fake WhatsApp got so far.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    // Reads the whole log again on each call. Before the log exists the stream yields no lines and
    // the result is empty, which lets world() and the tests poll it.
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(parseJson(line).value());
    return out;
  }

  // Gives the first request with this op, not the latest: a test that sends the same op twice has
  // to search requests() itself.
  std::optional<Json> request(std::string_view op) const {
    for (auto& r : requests()) {
      if (r.value("op", "") == op) return r;
    }
    return std::nullopt;
  }

  // Opens the store and a client for it without connecting. Opening the same id again finds the
  // device that an earlier client linked.
  Account open(const std::string& id) {
    Account a;
    a.store = backend_->openStore(id).value();
    a.events = std::make_shared<EventRecorder>();
    // The handler captures the recorder's pointer and not the Account, which is a local that is
    // returned to the caller.
    a.client =
        backend_->newClient(a.store, [events = a.events](const Event& e) { events->add(e); }, {})
            .value();
    return a;
  }

  // Links `id` by scanning its first QR code with kPhone.
  Account linked(const std::string& id) {
    Account a = open(id);
    // The channel is taken before connecting so that the first code has a receiver. A store that
    // already holds a device gives no channel, so `id` must not be linked yet.
    auto qr = a.client->qrChannel().value();
    EXPECT_TRUE(a.client->connect().has_value());
    auto code = qr->next();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The empty code in
    // the next command keeps a missing one from being dereferenced.
    EXPECT_TRUE(code && code->event == QrEvent::Code);
    world({{"do", "scan"}, {"code", code ? code->code : ""}, {"phone", kPhone}, {"name", "店长"}});
    EXPECT_EQ(qr->next()->event, QrEvent::Success);
    // Waits for both events, so a test begins with an account that is linked and connected.
    a.events->next<PairSuccess>();
    a.events->next<Connected>();
    return a;
  }

  // Gives the group two members and one pending join request, from 861. Alice is its superadmin in
  // either case; the account itself is an admin, or has null for its rights when adminRights is
  // false. The order matters: tests read Alice as participants[1]. Like world(), it needs a
  // running engine.
  void addGroup(bool adminRights = true) {
    world({{"do", "addGroup"},
           {"id", kGroup},
           {"subject", "Team"},
           {"members",
            {{{"phone", kPhone}, {"admin", adminRights ? Json("admin") : Json()}},
             {{"phone", kAlice}, {"admin", "superadmin"}}}},
           {"requests", {{{"jid", "861@s.whatsapp.net"}, {"time", 1700000050}}}}});
  }

  // The limit counts on the manual clock, so a slow machine cannot use it up; it passes when a
  // test advances the clock.
  Deadline deadline(Duration d = 30s) const { return Deadline(clock_, d); }

  void killEngine() {
    // Asked for at each call, because an engine that was started again has another process id.
    long pid = backend_->link().processId();
    // kill() with 0 or a negative number signals a whole process group, or more, so an engine that
    // is not running must end the helper here.
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // Members are destroyed in reverse order, so whatever is handed to the backend must be declared
  // before it: the directory, the clock and the log outlive backend_. In the same way log_ follows
  // the clock and the sink it is built from.
  test::TempDir dir_;
  ManualClock clock_{fromUnixMs(1700000000000)};
  test::LogCapture logs_;
  Log log_{clock_, logs_.sink()};
  std::filesystem::path control_;
  // -1 means never opened, as after a skipped SetUp.
  int controlFd_ = -1;
  int commands_ = 0;
  std::unique_ptr<EngineBackend> backend_;
};

TEST_F(EngineBackendTest, LinksByQrCodeAndKeepsTheDeviceInTheSessionDatabase) {
  Account a = linked("a1");
  EXPECT_TRUE(a.client->isLoggedIn());
  Device d = a.store->device(deadline()).value();
  EXPECT_EQ(d.id, (Jid{kPhone, 0, 7, std::string(kUserServer)}));
  EXPECT_EQ(d.pushName, "店长");
  // The device registered under the program's name.
  EXPECT_EQ(request("socket").value()["browser"][0], "Brasswick");

  // Another program run resumes from the database without a new scan.
  a.client->disconnect();
  // Lets go of the store, the client and the recorder, so that the id is opened anew and the new
  // recorder starts empty.
  a = {};
  Account again = open("a1");
  // A linked device needs no scan, so the request for a QR channel is refused.
  EXPECT_FALSE(again.client->qrChannel().has_value());
  ASSERT_TRUE(again.client->connect().has_value());
  again.events->next<Connected>();
  // Compares the whole list: a PairSuccess here would mean that the account was linked a second
  // time.
  EXPECT_EQ(again.events->names(), std::vector<std::string>{"Connected"});
}

TEST_F(EngineBackendTest, PairsByPhoneCodeAsTheCompanionTheProgramNames) {
  Account a = open("a1");
  auto qr = a.client->qrChannel().value();
  ASSERT_TRUE(a.client->connect().has_value());
  // The pairing code is asked for once the first QR code has shown that the connection is up.
  ASSERT_EQ(qr->next()->event, QrEvent::Code);
  auto code = a.client->pairPhone(
      deadline(), PairPhoneRequest{kPhone, true, PairClientType::Chrome, "Chrome (Windows)"});
  ASSERT_TRUE(code.has_value()) << code.error().text;
  EXPECT_EQ(*code, "PAIR-0001");
  auto asked = request("requestPairingCode").value();
  // The display name is taken apart and turned round: "Chrome (Windows)" becomes the system, then
  // the browser, then a version. An account linked by QR code sends the program's name in the
  // first place instead.
  EXPECT_EQ(asked["browser"], Json({"Windows", "Chrome", "10"}));
  // The user is shown PAIR-0001, but the code is confirmed without its hyphen.
  world({{"do", "confirm"}, {"code", "PAIR0001"}});
  // Success arrives on the QR channel even though no QR code was scanned.
  EXPECT_EQ(qr->next()->event, QrEvent::Success);
  a.events->next<Connected>();
  EXPECT_TRUE(a.store->device(deadline()).value().paired());
}

TEST_F(EngineBackendTest, RequestsReachWhatsAppAndItsRefusalsKeepTheirCodes) {
  Account a = linked("a1");
  addGroup();

  auto info = a.client->groupInfo(deadline(), group());
  ASSERT_TRUE(info.has_value()) << info.error().text;
  EXPECT_EQ(info->name, "Team");
  // ASSERT, because the next line indexes the second participant.
  ASSERT_EQ(info->participants.size(), 2u);
  EXPECT_TRUE(info->participants[1].isSuperAdmin);
  EXPECT_EQ(a.client->joinedGroups(deadline()).value().size(), 1u);

  auto requests = a.client->joinRequests(deadline(), group()).value();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].jid, user("861"));
  // The request's time was given in seconds, 1700000050, and comes back in milliseconds as
  // 1700000050000.
  EXPECT_EQ(requests[0].requestedAt, fromUnixMs(1700000050000));
  // 861 has a request pending and 999 has none. The call succeeds as a whole and reports each
  // person separately: 0 for the first and 404 for the second.
  auto approved = a.client
                      ->updateJoinRequests(deadline(), group(), {user("861"), user("999")},
                                           JoinRequestAction::Approve)
                      .value();
  ASSERT_EQ(approved.size(), 2u);
  EXPECT_EQ(approved[0].error, 0);
  EXPECT_EQ(approved[1].error, 404);

  ASSERT_TRUE(a.client->setAnnounce(deadline(), group(), true).has_value());
  ASSERT_TRUE(a.client->setTopic(deadline(), group(), TopicChange{"", "", "规则"}).has_value());
  EXPECT_EQ(request("groupUpdateDescription").value()["description"], "规则");

  // A mention has two parts: the number after the @ in the text, and the JID in the context, which
  // is what must appear as mentionedJid.
  ExtendedTextContent text{"hi @" + std::string(kAlice), "", {}};
  text.context.mentioned = {user(kAlice)};
  auto sent = a.client->sendMessage(deadline(), group(), text);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  auto relayed = request("relayMessage").value();
  // The id handed to the caller is the one the message was sent under.
  EXPECT_EQ(relayed["messageId"], sent->id);
  EXPECT_EQ(relayed["message"]["extendedTextMessage"]["contextInfo"]["mentionedJid"],
            Json({user(kAlice).str()}));

  // No group with this JID was added, so the request is refused with 404. The status selects the
  // error code and also stays readable in the text.
  auto missing = a.client->groupInfo(deadline(), makeJid("1", kGroupServer));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errorCode(missing.error()), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().text, "info query returned status 404: item-not-found");
}

TEST_F(EngineBackendTest, WithoutAdminRightsMemberChangesAreForbidden) {
  Account a = linked("a1");
  addGroup(false);
  // The account is a plain member here, so the refusal comes from WhatsApp as a 403 and not from a
  // check made before sending.
  auto refused =
      a.client->updateParticipants(deadline(), group(), {user(kAlice)}, ParticipantAction::Remove);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errorCode(refused.error()), ErrorCode::Forbidden);
  EXPECT_EQ(refused.error().text, "info query returned status 403: not-authorized");
}

TEST_F(EngineBackendTest, UploadsAFileAndSendsTheImageThatCarriesIt) {
  Account a = linked("a1");
  addGroup();
  test::writeText(dir_ / "photo.png", std::string(50000, 'p'));
  auto up = a.client->upload(deadline(), dir_ / "photo.png", MediaKind::Image);
  ASSERT_TRUE(up.has_value()) << up.error().text;
  EXPECT_EQ(up->fileLength, 50000u);
  // Key and hash arrive as 32 raw bytes; still in base64 they would be 44 characters long.
  EXPECT_EQ(up->mediaKey.size(), 32u);
  EXPECT_EQ(up->fileSha256.size(), 32u);
  // Carries the upload's location over into the message, which is why directPath must be the same
  // on both sides.
  MediaContent image = mediaFromUpload(MediaKind::Image, *up);
  image.caption = "新品";
  ASSERT_TRUE(a.client->sendMessage(deadline(), group(), image).has_value());
  auto relayed = request("relayMessage").value()["message"]["imageMessage"];
  EXPECT_EQ(relayed["caption"], "新品");
  EXPECT_EQ(relayed["directPath"], up->directPath);

  // The file does not exist, so this fails as a bad request and not with one of WhatsApp's codes.
  auto missing = a.client->upload(deadline(), dir_ / "gone.mp4", MediaKind::Video);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errorCode(missing.error()), ErrorCode::BadRequest);
}

TEST_F(EngineBackendTest, IncomingMessagesAndTheLidsTheyRevealReachTheAccount) {
  Account a = linked("a1");
  addGroup();
  // WhatsApp knows Alice's LID: her message carries it beside her number.
  world({{"do", "lid"}, {"phone", kAlice}, {"lid", "777"}});
  world({{"do", "deliver"},
         {"group", kGroup},
         {"from", kAlice},
         {"pushName", "Alice"},
         {"message",
          {{"imageMessage", {{"caption", "hi"}, {"contextInfo", {{"isForwarded", true}}}}}}}});
  auto m = a.events->next<IncomingMessage>();
  EXPECT_EQ(m.info.chat, group());
  EXPECT_EQ(m.info.sender, user(kAlice));
  EXPECT_EQ(m.info.pushName, "Alice");
  const auto* media = std::get_if<MediaContent>(&m.content);
  // get_if gives null when the message was decoded as another kind; stopping here keeps the lines
  // below from dereferencing it.
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->caption, "hi");
  EXPECT_TRUE(media->context.forwarded);
  // Polled, because the mapping may reach the store later than the message event.
  ASSERT_TRUE(test::waitFor([&] {
    return a.store->phoneForLid(deadline(), makeJid("777", kLidServer)).value() == user(kAlice);
  }));
  EXPECT_EQ(a.store->contact(deadline(), user(kAlice)).value().pushName, "Alice");
}

TEST_F(EngineBackendTest, ConnectionEndingsBecomeTheSeamsEvents) {
  Account a = linked("a1");
  // The first attempt to reconnect finds no network.
  world({{"do", "failNext"},
         {"status", 408},
         {"message", "WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)"}});
  // The failure was planned first: it has to be in place before the connection ends, or the
  // reconnect could succeed without meeting it.
  world({{"do", "end"}, {"status", 408}, {"message", "Connection Lost"}});
  a.events->next<Disconnected>();
  EXPECT_FALSE(a.client->isLoggedIn());
  // The engine reconnects after its back-off (its own timer, in real time).
  EXPECT_EQ(a.events->next<ConnectError>().error,
            "WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)");
  a.events->next<Connected>();

  world({{"do", "end"}, {"status", 440}, {"message", "Stream Errored (conflict)"}});
  a.events->next<StreamReplaced>();

  a.client->disconnect();
  world({{"do", "failNext"},
         {"status", 402},
         {"message", "Connection Failure"},
         {"data", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}}});
  // connect() succeeds although the login will be refused: it reports that the attempt began, and
  // the outcome arrives as an event.
  ASSERT_TRUE(a.client->connect().has_value());
  auto ban = a.events->next<TemporaryBan>();
  // Code and expiry were sent as the strings "101" and "3600"; the event holds a number and a
  // duration in seconds.
  EXPECT_EQ(ban.code, 101);
  EXPECT_EQ(ban.expire, 3600s);
}

TEST_F(EngineBackendTest, ARequestPastItsDeadlineFailsAndItsLateAnswerIsDropped) {
  Account a = linked("a1");
  addGroup();
  // The request is received but its answer is kept back, so the deadline alone can end the call.
  world({{"do", "hold"}, {"op", "groupMetadata"}});
  Result<GroupInfo> answer;
  std::thread caller([&] { answer = a.client->groupInfo(deadline(20s), group()); });
  // The deadline is computed on the caller's thread. Advancing before that call waits could set
  // the deadline 20 s after the new time, and nothing would then move the clock that far.
  ASSERT_TRUE(clock_.waitForWait("engine call"));
  clock_.advance(20s);
  caller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(errorCode(answer.error()), ErrorCode::TimedOut);
  EXPECT_EQ(answer.error().text, "context deadline exceeded");
  // The engine stays usable.
  EXPECT_TRUE(a.client->joinedGroups(deadline()).has_value());
}

TEST_F(EngineBackendTest, AnEngineKilledMidRequestFailsItAndIsStartedAgainAndTheAccountResumes) {
  Account a = linked("a1");
  addGroup();
  world({{"do", "hold"}, {"op", "groupMetadata"}});
  Result<GroupInfo> answer;
  std::thread caller([&] { answer = a.client->groupInfo(deadline(), group()); });
  ASSERT_TRUE(clock_.waitForWait("engine call"));
  killEngine();
  caller.join();
  ASSERT_FALSE(answer.has_value());
  // Closed and not TimedOut: the clock has not moved, so the 30 s are untouched and the loss of
  // the process is what ended the call.
  EXPECT_EQ(errorCode(answer.error()), ErrorCode::Closed);
  a.events->next<Disconnected>();

  // The restart waits on the manual clock too, so the engine stays away until the test lets the
  // second pass. The test does not connect again: the account comes back by itself.
  ASSERT_TRUE(clock_.waitForWait("engine restart"));
  clock_.advance(1s);
  a.events->next<Connected>();
  EXPECT_TRUE(a.client->isLoggedIn());
  EXPECT_TRUE(logs_.contains("WhatsApp 组件意外退出"));
}

TEST_F(EngineBackendTest, ConnectingWhileTheEngineIsAwayWaitsForItAndSaysSoOnce) {
  Account a = linked("a1");
  killEngine();
  a.events->next<Disconnected>();
  a.client->disconnect();
  // The program's next attempts while the engine is being started again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.client->connect().has_value());
    a.client->disconnect();
  }
  // The fourth attempt, and the one left standing, so it is the one that must connect when the
  // engine is back.
  ASSERT_TRUE(a.client->connect().has_value());
  EXPECT_TRUE(a.events->next<ConnectError>().error.starts_with("WhatsApp 组件没有运行"));
  ASSERT_TRUE(clock_.waitForWait("engine restart"));
  clock_.advance(1s);
  a.events->next<Connected>();
  auto names = a.events->names();
  // Four attempts during one absence give a single ConnectError. It is counted after Connected,
  // when the absence is over.
  EXPECT_EQ(std::count(names.begin(), names.end(), "ConnectError"), 1);
}

TEST_F(EngineBackendTest, TheAnnouncedVersionIsLoggedOnceAndAnOutdatedRefusalSaysWhatToSet) {
  Account a = linked("a1");
  // Counts over the whole log at each call, so the same total after the restart means that no
  // second line was written.
  auto versionLines = [&] {
    int n = 0;
    for (const auto& line : logs_.lines())
      n += line.find("WhatsApp 组件已启动：Baileys") != std::string::npos;
    return n;
  };
  EXPECT_EQ(versionLines(), 1);
  EXPECT_TRUE(logs_.contains("WhatsApp 网页版版本 2.3000."));
  killEngine();
  a.events->next<Disconnected>();
  ASSERT_TRUE(clock_.waitForWait("engine restart"));
  clock_.advance(1s);
  a.events->next<Connected>();
  EXPECT_EQ(versionLines(), 1) << "an engine started again announces the same version";

  a.client->disconnect();
  world({{"do", "failNext"},
         {"status", 405},
         {"message", "Connection Failure"},
         {"data", {{"reason", "405"}}}});
  // The refusal with status 405 becomes an event, and the log names the setting that the operator
  // can change.
  ASSERT_TRUE(a.client->connect().has_value());
  a.events->next<ClientOutdated>();
  EXPECT_TRUE(logs_.contains(R"("engine": {"waVersion": "2.3000.<n>"})"));
}

TEST_F(EngineBackendTest, AnEngineThatStopsAnsweringIsKilledAndStartedAgain) {
  Account a = linked("a1");
  world({{"do", "freeze"}, {"op", "groupFetchAllParticipating"}});
  Result<std::vector<GroupInfo>> answer;
  std::thread caller([&] { answer = a.client->joinedGroups(deadline(20s)); });
  ASSERT_TRUE(clock_.waitForWait("engine call"));
  // Frozen before the ping goes out: a slow engine that reads the call and the
  // ping together would answer the ping first.
  ASSERT_TRUE(test::waitFor([&] { return request("groupFetchAllParticipating").has_value(); }));
  // The timeline is 20 s until the call times out, 10 s for the unanswered ping and 1 s before the
  // restart. Each step waits for its named wait first, since the next timer starts after the
  // previous one has run out.
  clock_.advance(20s);
  caller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(errorCode(answer.error()), ErrorCode::TimedOut);
  ASSERT_TRUE(clock_.waitForWait("engine ping"));
  clock_.advance(10s);
  a.events->next<Disconnected>();
  EXPECT_TRUE(logs_.contains("WhatsApp 组件没有响应"));
  ASSERT_TRUE(clock_.waitForWait("engine restart"));
  clock_.advance(1s);
  a.events->next<Connected>();
}

TEST_F(EngineBackendTest, GarbageFromTheEngineIsLoggedOnceAndDropped) {
  Account a = linked("a1");
  // Three lines, each wrong in its own way: not JSON, an object of unknown type, and JSON that is
  // not an object.
  world({{"do", "say"}, {"text", "not json\n{\"type\":\"mystery\"}\n[1]\n"}});
  a.client->disconnect();
  ASSERT_TRUE(a.client->connect().has_value());
  // Connected is sent after the three lines, so once it arrives they have been read and the log
  // can be counted.
  a.events->next<Connected>();
  int logged = 0;
  for (const auto& line : logs_.lines()) logged += line.find("无法识别") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

TEST(EngineLinkTest, AnEngineThatCannotStartIsTriedAgainWithBackOffAndLoggedOnceAMinute) {
  ManualClock clock{fromUnixMs(1700000000000)};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  std::atomic<int> starts = 0;
  // The starter is replaced by one that fails, so no process is involved and the attempts can be
  // counted. The counter is atomic because the starter may run on a thread of the link.
  EngineLink link(clock, log, EngineCommand{"node", {}, {}},
                  [&](const EngineCommand&) -> Result<std::unique_ptr<EngineProcess>> {
                    ++starts;
                    return fail("cannot start node: No such file or directory");
                  });
  link.attach("a1", EnginePeer{});
  auto answer = link.call("a1", "groups", Json::object(), Deadline(clock, 5s));
  ASSERT_FALSE(answer.has_value());
  // The call fails at once with the reason of the failed start, rather than waiting out its 5 s on
  // a clock that stands still.
  EXPECT_EQ(errorCode(answer.error()), ErrorCode::Closed);
  EXPECT_EQ(answer.error().text,
            "WhatsApp 组件没有运行：cannot start node: No such file or directory");
  ASSERT_TRUE(clock.waitForWait("engine restart"));
  // Attempts at 0, 1, 3, 7, 15, 31 and 63 s, then every minute; the log speaks
  // at 0 s and then at most once a minute.
  for (int i = 0; i < 600; ++i) clock.advance(1s);
  // Seven attempts up to 63 s, then one at 123, 183 and so on up to 543 s, which makes eight more;
  // the next would come at 603 s.
  EXPECT_EQ(starts, 15);
  int logged = 0;
  for (const auto& line : logs.lines())
    logged += line.find("WhatsApp 组件无法启动") != std::string::npos;
  // One line at 0 s, none for the attempts from 1 to 31 s, then one at 63 s and one for each of
  // the eight later attempts.
  EXPECT_EQ(logged, 10);
}

TEST(EngineStartTest, AMissingEngineIsTheOperatorsNote) {
  test::TempDir empty;
  auto command = bw::findEngine({empty.path() / "engine"}, {});
  ASSERT_FALSE(command.has_value());
  EXPECT_TRUE(command.error().text.starts_with("WhatsApp 组件未安装：")) << command.error().text;

  std::filesystem::create_directories(empty / "engine" / "src");
  // With the script there but no packages, the engine still counts as not installed and the note
  // begins in the same way.
  test::writeText(empty / "engine" / "src" / "main.js", "");
  auto noPackages = bw::findEngine({empty.path() / "engine"}, {});
  ASSERT_FALSE(noPackages.has_value());
  EXPECT_TRUE(noPackages.error().text.starts_with("WhatsApp 组件未安装："))
      << noPackages.error().text;
}

TEST(EngineStartTest, TheNodeThatCameWithTheEngineComesFirst) {
  test::TempDir dir;
  auto engine = dir.path() / "engine";
  std::filesystem::create_directories(engine / "src");
  // An empty directory is enough for the packages to count as present, and the empty files below
  // likewise: findEngine looks for them and runs nothing.
  std::filesystem::create_directories(engine / "node_modules" / "@whiskeysockets" / "baileys");
  std::filesystem::create_directories(engine / "node" / "bin");
  test::writeText(engine / "src" / "main.js", "");
  test::writeText(engine / "node" / "bin" / "node", "");
  test::writeText(engine / "node.exe", "");
  // Both bundled programs exist at this point, so the result shows their order: node.exe is taken
  // before node/bin/node.
  auto command = bw::findEngine({engine}, {"--wa-version=2.3000.1"});
  ASSERT_TRUE(command.has_value()) << command.error().text;
  EXPECT_EQ(command->program, engine / "node.exe");
  // The script has to come first, because Node takes what follows it as arguments for the script.
  EXPECT_EQ(command->args, (std::vector<std::string>{(engine / "src" / "main.js").string(),
                                                     "--wa-version=2.3000.1"}));
  EXPECT_EQ(command->workDir, engine);

  std::filesystem::remove(engine / "node.exe");
  command = bw::findEngine({engine}, {});
  ASSERT_TRUE(command.has_value()) << command.error().text;
  EXPECT_EQ(command->program, engine / "node" / "bin" / "node");
}

TEST(EngineStartTest, WhatsAppVersionsTakeTheEnginesForm) {
  // The last part may have from 1 to 12 digits; the third version here is at that limit.
  for (const char* good : {"2.3000.1019707846", "2.2413.1", "2.3000.123456789012"}) {
    EXPECT_TRUE(bw::isWaVersion(good)) << good;
  }
  // Each entry breaks one rule: the first number must be 2, the middle part has four digits, the
  // last part must exist and ends at 12 digits, and nothing may stand before or after.
  for (const char* bad : {"", "latest", "2.3000", "2.3000.", "3.3000.1", "2.300.1", "2.3000.1x",
                          "2.3000.1234567890123", " 2.3000.1"}) {
    EXPECT_FALSE(bw::isWaVersion(bad)) << bad;
  }
}

TEST(EngineWireTest, Base64RoundTripsEveryLength) {
  // Lengths 0 to 39 cover empty input and each remainder modulo 3, which decides the padding.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string bytes;
    // The values wrap at 256, giving 250, 31, 68 and so on, so bytes above 127 are tested as well.
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 250);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
  }
  // The last six bits of "hi?" are all ones, which the standard alphabet writes as / and the URL
  // alphabet as _. Encoding uses the first; decoding accepts both.
  EXPECT_EQ(base64Encode("hi?"), "aGk/");
  EXPECT_EQ(base64Decode("aGk_"), "hi?");
}

}  // namespace
}  // namespace bw::wa::engine
