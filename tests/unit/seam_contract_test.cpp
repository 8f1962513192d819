// One table of what the WhatsApp seam promises, run against every backend: the
// simulated network, and the engine process with a fake WhatsApp in place of
// Baileys' socket (engine/test/fake-socket.js). Each backend has a "side" that
// plays the phones and WhatsApp for the same scenario and tells what the
// program sent. The engine's runs are skipped when Node or the engine's
// packages are not installed (scripts/setup installs both).
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine_start.hpp"
#include "support/sim_fixture.hpp"
#include "wa/engine/engine_backend.hpp"
#include "wa/errors.hpp"
#include "wa/sim/network.hpp"

namespace bw::wa {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;

// Phone numbers are written as bare digits, the form that also serves as the user part of a JID.
// kPhone is the one the program gets linked to; the others are played only by the side.
constexpr const char* kPhone = "8613911111111";
constexpr const char* kAlice = "8613800138000";
constexpr const char* kAliceLid = "77001";
constexpr const char* kBob = "8613900139000";
constexpr const char* kRequester = "8613700137000";

Jid user(const char* phone) { return makeJid(phone, kUserServer); }

// WhatsApp's side of a scenario, for one backend.
class Side {
 public:
  // SeamContract deletes its side through this base, and EngineSide has real work to do in its
  // destructor, so it must be virtual.
  virtual ~Side() = default;
  virtual Backend& backend() = 0;
  // The phone kPhone scans a QR code / enters a pairing code it was given.
  virtual void scan(const std::string& code) = 0;
  // The code comes as the program hands it out, dash included. A side whose WhatsApp wants another
  // form converts it itself.
  virtual void confirm(const std::string& code) = 0;
  // The live connection drops; then the time for the client's own
  // reconnection passes.
  virtual void drop() = 0;
  virtual void letReconnect() = 0;
  // `expire` is how long the ban lasts, not a point in time. The program must report both values
  // unchanged in its TemporaryBan event.
  virtual void ban(int code, Duration expire) = 0;
  // The phone removes the linked device.
  virtual void removeDevice() = 0;
  // A group of kAlice (its owner) with kPhone (an admin when `admin`) and
  // kBob, which needs approval to join and has kRequester's request pending.
  // Alice's LID is kAliceLid.
  virtual Jid makeGroup(bool admin) = 0;
  // kAlice posts a text in the group.
  virtual void post(const Jid& group, const std::string& text) = 0;
  // The text and mentions of the last message the program sent.
  virtual std::string lastSentText() = 0;
  // Mentions are full JID strings, as Jid::str() writes them, in the order they were sent. A
  // message without mentions gives an empty list.
  virtual std::vector<std::string> lastSentMentions() = 0;
};

// Plays WhatsApp through direct calls into the simulated network, which runs in this process on
// the test's manual clock. A failed ASSERT in one of these methods marks the test as failed but
// returns only from that method, so the scenario carries on after it.
class SimSide final : public Side {
 public:
  SimSide(ManualClock& clock, Log& log, const std::filesystem::path& dir)
      : clock_(clock),
        net_(std::make_unique<sim::Network>(clock, log, dir)),
        probe_(clock.addIdleProbe([net = net_.get()] { return net->idle(); })) {
    // Only kPhone has an account name, and it must be the "a1" that SeamContract::open() opens,
    // because drop, ban and removeDevice find the linked device by it. Only Alice has a LID.
    addPhone(kPhone, "a1", "");
    addPhone(kAlice, "", kAliceLid);
    addPhone(kBob, "", "");
    addPhone(kRequester, "", "");
  }

  Backend& backend() override { return *net_; }
  void scan(const std::string& code) override { ASSERT_TRUE(net_->scanCode(code, kPhone)); }
  void confirm(const std::string& code) override {
    ASSERT_TRUE(net_->confirmPairingCode(kPhone, code));
  }
  void drop() override { ASSERT_TRUE(net_->drop("a1")); }
  // Real time does not matter here: the manual clock has to be moved, or the second Connected that
  // DropAndReconnect waits for would not be due.
  void letReconnect() override { clock_.advance(2s); }
  void ban(int code, Duration expire) override {
    ASSERT_TRUE(net_->temporaryBan("a1", code, expire));
  }
  void removeDevice() override { ASSERT_TRUE(net_->logoutFromPhone("a1")); }

  Jid makeGroup(bool admin) override {
    sim::GroupSpec desc;
    desc.subject = "Team";
    desc.creator = kAlice;
    // Alice is not listed, being the creator; GroupInfo still expects to find her among the
    // participants as super admin. The middle value of each entry is the admin flag.
    desc.members = {{kPhone, admin, false}, {kBob, false, false}};
    desc.approval = true;
    desc.locked = false;
    std::string id = net_->createGroup(desc).value();
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void and this
    // one returns the group.
    EXPECT_TRUE(net_->requestJoin(id, kRequester));
    return makeJid(id.substr(0, id.find('@')), kGroupServer);
  }

  void post(const Jid& group, const std::string& text) override {
    sim::Post p;
    // The network takes the chat as the bare group id, without the server part that makeGroup put
    // into the Jid.
    p.chat = group.user;
    p.from = kAlice;
    p.text = text;
    ASSERT_TRUE(net_->post(p));
  }

  std::string lastSentText() override { return lastMessage().text; }
  std::vector<std::string> lastSentMentions() override { return lastMessage().mentions; }

 private:
  void addPhone(const char* number, const char* account, const char* lid) {
    sim::PhoneSpec desc;
    desc.number = number;
    desc.account = account;
    desc.lid = lid;
    // The cast to std::string makes this compare the digits. Comparing two const char* would
    // compare addresses.
    desc.pushName = number == std::string(kAlice) ? "Alice" : "";
    ASSERT_TRUE(net_->addPhone(desc));
  }

  // Searches the network's log from its newest entry back and skips entries of other kinds, so
  // whatever was logged after the message does not hide it. With no message at all the result is
  // an empty entry, and the scenario's comparison of the text fails. The entry is returned by
  // value because `log` is a local copy.
  sim::NetLogEntry lastMessage() const {
    auto log = net_->netLog();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->kind == "message") return *it;
    }
    return {};
  }

  ManualClock& clock_;
  std::unique_ptr<sim::Network> net_;
  // Must stay below net_: members are destroyed in reverse order, so the probe is let go before
  // the network, to which its lambda holds a bare pointer.
  std::shared_ptr<void> probe_;
};

// Plays WhatsApp from outside the engine process, through two files in the test's directory.
// Commands go into the "control" pipe as one JSON object per line; "requests.jsonl" brings back
// both the confirmation of each command and the messages the program relayed. Every act is thus a
// call of world(), and every question about what was sent is a fresh read of the log.
class EngineSide final : public Side {
 public:
  // `skip` is set when the engine cannot run here.
  EngineSide(ManualClock& clock, Log& log, const std::filesystem::path& dir, std::string& skip)
      : dir_(dir) {
    std::filesystem::path source(BW_SOURCE_DIR);
    auto command =
        findEngine({source / "engine"},
                   {"--socket=" + (source / "engine" / "test" / "fake-socket.js").string()});
    // An engine that cannot be found is no test failure: the reason goes into `skip` and the
    // constructor stops with backend_ null and controlFd_ at -1. backend() must not be called
    // then, and SetUp skips the test before it would.
    if (!command) {
      skip = command.error().text;
      return;
    }
    auto control = dir / "control";
    EXPECT_EQ(::mkfifo(control.c_str(), 0600), 0);
    // Read-write, so the open does not wait for the engine to open its end.
    controlFd_ = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
    ::setenv("BW_FAKE_CONTROL", control.c_str(), 1);
    ::setenv("BW_FAKE_LOG", (dir / "requests.jsonl").c_str(), 1);
    // Created last, so that the pipe is open and both BW_FAKE variables are set before any engine
    // process can start.
    backend_ =
        std::make_unique<engine::EngineBackend>(clock, log, dir, *command, bw::engineStarter());
  }

  ~EngineSide() override {
    // Done by hand because members are destroyed only after this body. The backend has to go while
    // the pipe is still open and the variables are still set.
    backend_.reset();
    // The descriptor is still -1 when the constructor stopped early.
    if (controlFd_ >= 0) ::close(controlFd_);
    ::unsetenv("BW_FAKE_CONTROL");
    ::unsetenv("BW_FAKE_LOG");
  }

  Backend& backend() override { return *backend_; }
  void scan(const std::string& code) override {
    world({{"do", "scan"}, {"code", code}, {"phone", kPhone}});
  }
  void confirm(const std::string& code) override {
    std::string plain = code;
    // The fake compares against the code without its dash: "ABCD-1234" is sent as "ABCD1234".
    std::erase(plain, '-');
    world({{"do", "confirm"}, {"code", plain}});
  }
  // 408 is the status Baileys gives for a lost connection, after which the client is expected to
  // come back by itself, unlike the 401 in removeDevice.
  void drop() override { world({{"do", "end"}, {"status", 408}, {"message", "Connection Lost"}}); }
  // The engine's reconnection waits on its own timer, in real time.
  void letReconnect() override {}
  void ban(int code, Duration expire) override {
    // The ban travels as text in whole seconds, so code 101 and one hour become "101" and "3600".
    // The Ban scenario expects the program to turn them back into 101 and 1h.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expire).count();
    world({{"do", "end"},
           {"status", 402},
           {"message", "Connection Failure"},
           {"data",
            {{"reason", "402"},
             {"code", std::to_string(code)},
             {"expire", std::to_string(seconds)}}}});
  }
  void removeDevice() override {
    // 401 is Baileys' status for a logged-out device. It ends a live connection here, so the
    // program must report LoggedOut and not a mere Disconnected.
    world({{"do", "end"}, {"status", 401}, {"message", "Stream Errored (conflict)"}});
  }

  Jid makeGroup(bool admin) override {
    // The LID is made known first. world() returns only when the fake has carried out the command,
    // so the pairing of number and LID exists before the group does.
    world({{"do", "lid"}, {"phone", kAlice}, {"lid", kAliceLid}});
    // Here the owner has to be listed like the other members. The "admin" value carries the rank:
    // "superadmin" for the owner, "admin" for an admin, null for a plain member.
    world({{"do", "addGroup"},
           {"id", "120363041234567890@g.us"},
           {"subject", "Team"},
           {"members",
            {{{"phone", kPhone}, {"admin", admin ? Json("admin") : Json()}},
             {{"phone", kAlice}, {"admin", "superadmin"}},
             {{"phone", kBob}, {"admin", Json()}}}},
           {"extra", {{"joinApprovalMode", true}}},
           {"requests", {{{"jid", user(kRequester).str()}, {"time", 1700000050}}}}});
    return makeJid("120363041234567890", kGroupServer);
  }

  void post(const Jid& group, const std::string& text) override {
    // The sender is named twice, by number in "from" and by LID in the key. LidMapping depends on
    // this, since the program learns from such a message that the two belong together.
    world({{"do", "deliver"},
           {"group", group.str()},
           {"from", kAlice},
           {"pushName", "Alice"},
           {"key", {{"participantLid", std::string(kAliceLid) + "@lid"}}},
           {"message", {{"conversation", text}}}});
  }

  std::string lastSentText() override {
    Json m = lastRelayed();
    // WhatsApp has two shapes for a text: a bare "conversation" string, and an
    // "extendedTextMessage", which is needed once there is a context such as mentions. The program
    // may send either.
    if (m.contains("conversation")) return m["conversation"].get<std::string>();
    return m["extendedTextMessage"].value("text", "");
  }

  std::vector<std::string> lastSentMentions() override {
    Json m = lastRelayed();
    std::vector<std::string> out;
    // A bare "conversation" has no place for mentions. In an extended message without any,
    // operator[] on this non-const copy yields null for the absent keys, and looping over null
    // runs zero times.
    if (!m.contains("extendedTextMessage")) return out;
    for (const auto& j : m["extendedTextMessage"]["contextInfo"]["mentionedJid"]) {
      out.push_back(j.get<std::string>());
    }
    return out;
  }

 private:
  // Reads the log from the start on each call, since the fake keeps adding to it. While the file
  // does not exist yet the stream fails to open and the result is empty, which lets world() poll
  // early.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(parseJson(line).value());
    return out;
  }

  Json lastRelayed() const {
    Json last = Json::object();
    for (auto& r : requests()) {
      // No early exit: lines are in the order they were written, so the last match is the newest
      // message.
      if (r.value("op", "") == "relayMessage") last = r["message"];
    }
    return last;
  }

  // Tells the fake WhatsApp to act and waits until it has.
  void world(Json command) {
    // Commands are numbered from 1 because the log keeps the "done" lines of earlier ones. The
    // third command waits for the "done" with n = 3 and is not satisfied by those of 1 and 2. A
    // "done" without a number counts as 0 and so matches none.
    int n = ++commands_;
    command["n"] = n;
    // The newline ends the command for the reader; dumpJson's output must therefore stay on one
    // line.
    std::string line = dumpJson(command) + "\n";
    ASSERT_EQ(::write(controlFd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Waiting here is what lets a scenario look at the outcome right after calling the side. On a
    // timeout the command itself is printed with the failure.
    ASSERT_TRUE(test::waitFor([&] {
      for (auto& r : requests()) {
        if (r.value("op", "") == "done" && r.value("n", 0) == n) return true;
      }
      return false;
    })) << line;
  }

  std::filesystem::path dir_;
  int controlFd_ = -1;
  int commands_ = 0;
  std::unique_ptr<engine::EngineBackend> backend_;
};

// What a scenario holds for one opened account. The client's event handler keeps its own reference
// to the recorder, so an event that arrives after this struct is gone still has somewhere to go.
struct Account {
  std::shared_ptr<Store> store;
  std::shared_ptr<Client> client;
  std::shared_ptr<EventRecorder> events;
};

// The parameter is a pair: the backend's name, then the name of a scenario in behaviours().
// GoogleTest makes a new fixture for each test, so every scenario starts with its own backend,
// directory and clock.
class SeamContract : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 public:
  void SetUp() override {
    std::string skip;
    if (std::get<0>(GetParam()) == "sim") {
      side_ = std::make_unique<SimSide>(clock, log_, dir_.path());
    } else {
      side_ = std::make_unique<EngineSide>(clock, log_, dir_.path(), skip);
    }
    // Has to come before the first use of backend(), which has nothing to return in this case.
    // Skipping in SetUp also keeps the test body from running.
    if (!skip.empty()) GTEST_SKIP() << skip;
    side_->backend().setDeviceProps(DeviceProps{"Brasswick", 7});
  }

  Side& side() { return *side_; }

  // Every call opens the same account, "a1", on the same backend. A second call in one scenario
  // therefore finds the device that the first one linked.
  Account open() {
    Account a;
    a.store = side_->backend().openStore("a1").value();
    a.events = std::make_shared<EventRecorder>();
    a.client = side_->backend()
                   .newClient(a.store, [e = a.events](const Event& ev) { e->add(ev); }, {})
                   .value();
    return a;
  }

  // Goes through the whole QR linking: the channel is asked for before connecting so that no code
  // is missed, the side scans the first code, and the account is handed over only after Connected
  // has arrived. Scenarios that need a live session start from here.
  Account linked() {
    Account a = open();
    auto qr = a.client->qrChannel().value();
    EXPECT_TRUE(a.client->connect().has_value());
    auto code = qr->next();
    EXPECT_TRUE(code && code->event == QrEvent::Code);
    // The EXPECT above does not stop the function, so a missing code must not be dereferenced; an
    // empty one is scanned instead and the side reports the failure.
    side_->scan(code ? code->code : "");
    EXPECT_EQ(qr->next()->event, QrEvent::Success);
    a.events->next<Connected>();
    return a;
  }

  // Twenty seconds on the manual clock, counted from this call. Scenarios ask for a new one for
  // each request instead of sharing one.
  Deadline deadline() const { return Deadline(clock, 20s); }

  // Declared ahead of log_ and side_, which keep references to it, so it is built before them and
  // destroyed after them.
  ManualClock clock{fromUnixMs(1700000000000)};

 private:
  test::TempDir dir_;
  test::LogCapture logs_;
  Log log_{clock, logs_.sink()};
  // Kept last so that it is destroyed first: the backend inside still uses the directory, the log
  // and the clock.
  std::unique_ptr<Side> side_;
};

using Behaviour = std::function<void(SeamContract&, Side&)>;

// The scenarios by name. Each gets the fixture, for accounts and deadlines, and the side, for what
// WhatsApp does, and must not depend on which backend is behind them. A new entry becomes a test
// for both backends without further changes. Its key ends up in the test's name, so it may hold
// only letters, digits and underscores.
const std::map<std::string, Behaviour>& behaviours() {
  static const std::map<std::string, Behaviour> table = {
      {"LinkByQr",
       [](SeamContract& t, Side&) {
         Account a = t.linked();
         // Compares the full list, so an additional event or the reverse order fails as well.
         EXPECT_EQ(a.events->names(), (std::vector<std::string>{"PairSuccess", "Connected"}));
         EXPECT_TRUE(a.client->isLoggedIn());
         Device d = a.store->device(t.deadline()).value();
         EXPECT_TRUE(d.paired());
         EXPECT_EQ(d.id.user, kPhone);
       }},
      {"PairByCode",
       [](SeamContract& t, Side& side) {
         Account a = t.open();
         auto qr = a.client->qrChannel().value();
         ASSERT_TRUE(a.client->connect().has_value());
         // The first QR code shows that the connection is ready for pairing; only then is a
         // pairing code asked for.
         ASSERT_EQ(qr->next()->event, QrEvent::Code);
         auto code = a.client->pairPhone(
             t.deadline(),
             PairPhoneRequest{kPhone, true, PairClientType::Chrome, "Chrome (Windows)"});
         ASSERT_TRUE(code.has_value()) << code.error().text;
         EXPECT_TRUE(std::regex_match(*code, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}"))) << *code;
         side.confirm(*code);
         // The QR channel reports the success even though the device was linked by a code.
         EXPECT_EQ(qr->next()->event, QrEvent::Success);
         a.events->next<Connected>();
         EXPECT_TRUE(a.store->device(t.deadline()).value().paired());
       }},
      {"ConnectResumesALinkedDevice",
       [](SeamContract& t, Side&) {
         Account first = t.linked();
         first.client->disconnect();
         // Lets go of the first client, store and recorder, so the second open cannot lean on them
         // and has to work from what the backend kept.
         first = {};
         Account again = t.open();
         // A device that is already linked gets no QR channel, which is why this scenario cannot
         // use linked() again.
         EXPECT_FALSE(again.client->qrChannel().has_value());
         ASSERT_TRUE(again.client->connect().has_value());
         again.events->next<Connected>();
         EXPECT_TRUE(again.client->isLoggedIn());
       }},
      {"DropAndReconnect",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         side.drop();
         // Awaited before letReconnect, so that the time passes after the program has noticed the
         // drop.
         a.events->next<Disconnected>();
         side.letReconnect();
         a.events->next<Connected>();
       }},
      {"Logout",
       [](SeamContract& t, Side&) {
         Account a = t.linked();
         ASSERT_TRUE(a.client->logout(t.deadline()).has_value());
         EXPECT_FALSE(a.store->device(t.deadline()).value().paired());
         EXPECT_FALSE(a.client->isLoggedIn());
       }},
      {"LoggedOutFromThePhone",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         side.removeDevice();
         auto out = a.events->next<LoggedOut>();
         // False because the removal hit a running connection and was not the answer to an attempt
         // to connect.
         EXPECT_FALSE(out.onConnect);
       }},
      {"Ban",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         side.ban(101, 1h);
         auto ban = a.events->next<TemporaryBan>();
         EXPECT_EQ(ban.code, 101);
         EXPECT_EQ(ban.expire, 1h);
         EXPECT_FALSE(a.client->isLoggedIn());
       }},
      {"SendTextWithMentions",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         ExtendedTextContent text{"hi @" + std::string(kAlice), "", {}};
         // The "@number" in the text is only what people read. The mention itself is this list,
         // and the two are checked separately below.
         text.context.mentioned = {user(kAlice)};
         auto sent = a.client->sendMessage(t.deadline(), group, text);
         ASSERT_TRUE(sent.has_value()) << sent.error().text;
         EXPECT_FALSE(sent->id.empty());
         EXPECT_EQ(side.lastSentText(), text.text);
         EXPECT_EQ(side.lastSentMentions(), std::vector<std::string>{user(kAlice).str()});
       }},
      {"SendMedia",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         // The process id keeps test programs running at the same time from using the same file.
         auto file = std::filesystem::temp_directory_path() /
                     ("seam-contract-" + std::to_string(::getpid()) + ".png");
         test::writeText(file, std::string(30000, 'i'));
         auto up = a.client->upload(t.deadline(), file, MediaKind::Image);
         // Removed before the checks, so a failing ASSERT leaves nothing behind. Sending needs
         // only the upload's result, not the file.
         std::filesystem::remove(file);
         ASSERT_TRUE(up.has_value()) << up.error().text;
         EXPECT_EQ(up->fileLength, 30000u);
         EXPECT_FALSE(up->directPath.empty());
         MediaContent image = mediaFromUpload(MediaKind::Image, *up);
         image.caption = "新品";
         ASSERT_TRUE(a.client->sendMessage(t.deadline(), group, image).has_value());
       }},
      {"GroupInfo",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         auto info = a.client->groupInfo(t.deadline(), group);
         ASSERT_TRUE(info.has_value()) << info.error().text;
         EXPECT_EQ(info->name, "Team");
         EXPECT_TRUE(info->isJoinApprovalRequired);
         bool meAdmin = false;
         bool aliceOwner = false;
         for (const auto& p : info->participants) {
           // A participant's main JID may be a LID, with the number in phoneNumber, so a match on
           // either counts. Both flags start as false, so a participant who is absent fails the
           // test too.
           if (p.jid.user == kPhone || p.phoneNumber.user == kPhone) meAdmin = p.isAdmin;
           if (p.jid.user == kAlice || p.phoneNumber.user == kAlice) aliceOwner = p.isSuperAdmin;
         }
         EXPECT_TRUE(meAdmin);
         EXPECT_TRUE(aliceOwner);
         EXPECT_EQ(a.client->joinedGroups(t.deadline()).value().size(), 1u);
         // A well-formed id of a group that was never made: the answer must be an error with the
         // code NotFound, not an empty group.
         auto unknown =
             a.client->groupInfo(t.deadline(), makeJid("120363000000000009", kGroupServer));
         ASSERT_FALSE(unknown.has_value());
         EXPECT_EQ(errorCode(unknown.error()), ErrorCode::NotFound);
       }},
      {"Participants",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         auto removed = a.client->updateParticipants(t.deadline(), group, {user(kBob)},
                                                     ParticipantAction::Remove);
         ASSERT_TRUE(removed.has_value()) << removed.error().text;
         ASSERT_EQ(removed->size(), 1u);
         // The request as a whole can succeed while a single participant is refused, so each
         // result has its own error, with 0 for success.
         EXPECT_EQ((*removed)[0].error, 0);
         auto promoted = a.client->updateParticipants(t.deadline(), group, {user(kAlice)},
                                                      ParticipantAction::Promote);
         ASSERT_TRUE(promoted.has_value()) << promoted.error().text;
       }},
      {"ParticipantsNeedAdminRights",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(false);
         auto refused = a.client->updateParticipants(t.deadline(), group, {user(kBob)},
                                                     ParticipantAction::Remove);
         ASSERT_FALSE(refused.has_value());
         EXPECT_EQ(errorCode(refused.error()), ErrorCode::Forbidden);
         // Without admin rights the whole request fails, rather than giving one error per
         // participant. Callers see the same wording from both backends.
         EXPECT_EQ(refused.error().text, "info query returned status 403: not-authorized");
       }},
      {"JoinRequests",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         auto pending = a.client->joinRequests(t.deadline(), group);
         ASSERT_TRUE(pending.has_value()) << pending.error().text;
         ASSERT_EQ(pending->size(), 1u);
         EXPECT_EQ((*pending)[0].jid.user, kRequester);
         auto approved = a.client->updateJoinRequests(t.deadline(), group, {(*pending)[0].jid},
                                                      JoinRequestAction::Approve);
         ASSERT_TRUE(approved.has_value()) << approved.error().text;
         ASSERT_EQ(approved->size(), 1u);
         EXPECT_EQ((*approved)[0].error, 0);
         // An approved request must also leave the pending list, not just be answered with
         // success.
         EXPECT_TRUE(a.client->joinRequests(t.deadline(), group).value().empty());
       }},
      {"Announce",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         ASSERT_TRUE(a.client->setAnnounce(t.deadline(), group, true).has_value());
         EXPECT_TRUE(a.client->groupInfo(t.deadline(), group).value().isAnnounce);
       }},
      {"Topic",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         ASSERT_TRUE(a.client->setTopic(t.deadline(), group, TopicChange{"", "", "规则"}));
         EXPECT_EQ(a.client->groupInfo(t.deadline(), group).value().topic, "规则");
       }},
      {"RevokeAMembersMessage",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         side.post(group, "spam");
         // Revoking needs the message's id and its sender as the program saw them, so the post has
         // to arrive first. The group is made with kPhone as admin, since only admins may delete
         // another member's message.
         auto m = a.events->next<IncomingMessage>();
         auto revoked = a.client->sendMessage(t.deadline(), group,
                                              buildRevoke(group, m.info.sender, m.info.id, false));
         EXPECT_TRUE(revoked.has_value()) << revoked.error().text;
       }},
      {"LidMapping",
       [](SeamContract& t, Side& side) {
         Account a = t.linked();
         Jid group = side.makeGroup(true);
         side.post(group, "hello");
         auto m = a.events->next<IncomingMessage>();
         // The message names Alice by one identity and knows the other.
         std::set<std::string> servers{m.info.sender.server, m.info.senderAlt.server};
         // Either identity may come first. If both were of the same kind, the set would shrink to
         // one entry and the comparison would fail.
         EXPECT_EQ(servers,
                   (std::set<std::string>{std::string(kUserServer), std::string(kLidServer)}));
         // Polled, because the mapping may reach the store a little later than the event reaches
         // the recorder. Once it is there, the opposite direction is read without waiting.
         EXPECT_TRUE(test::waitFor([&] {
           return a.store->phoneForLid(t.deadline(), makeJid(kAliceLid, kLidServer)).value() ==
                  user(kAlice);
         }));
         EXPECT_EQ(a.store->lidForPhone(t.deadline(), user(kAlice)).value(),
                   makeJid(kAliceLid, kLidServer));
       }},
  };
  return table;
}

// at() finds every name, since the test names are taken from this same table.
TEST_P(SeamContract, Holds) { behaviours().at(std::get<1>(GetParam()))(*this, side()); }

std::vector<std::string> behaviourNames() {
  std::vector<std::string> names;
  for (const auto& [name, b] : behaviours()) names.push_back(name);
  return names;
}

// Pairs both backends with every scenario. The last argument builds readable names such as
// "sim_LinkByQr" and "engine_LinkByQr", so a filter can pick one backend or one scenario.
INSTANTIATE_TEST_SUITE_P(
    Backends, SeamContract,
    ::testing::Combine(::testing::Values(std::string("sim"), std::string("engine")),
                       ::testing::ValuesIn(behaviourNames())),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace bw::wa
