// The simulated network's control routes, and the demo mode end to end: scan a
// QR code through the API, watch the status turn "connected" on the status
// stream, post a message and see it reach the account as a frame.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/private.hpp"
#include "connection/directory.hpp"
#include "core/json.hpp"
#include "support/link_fixture.hpp"
#include "wa/errors.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Runs two accounts, so a test can link one while the other keeps waiting, and offers helpers that
// send a request and read the JSON answer.
class SimRoutesTest : public LinkFixture {
 protected:
  SimRoutesTest() : LinkFixture({{"shop", "店铺"}, {"club", "俱乐部"}}) {}

  // The demo world, as the demo mode makes it.
  void SetUp() override {
    // These settings and the network hook are given before fx->start(), which builds the
    // application; the accounts are started only after that, on a network that is already filled.
    fx->simulate = true;
    fx->logFrames = true;
    fx->prepareNetwork = [](wa::sim::Network& network) {
      ASSERT_TRUE(wa::sim::seedDemo(network, {"shop", "club"}).has_value());
    };
    App& app = fx->start();
    app.start();
  }

  // A status other than 200 marks the test as failed but does not stop it. A body that does not
  // parse comes back as null, so the checks that follow fail on missing values.
  Json get(std::string_view path) {
    auto reply = fx->call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return parseJson(reply.body).value_or(Json());
  }
  Json post(std::string_view path, std::string_view body) {
    auto reply = fx->call("POST", path, body);
    EXPECT_EQ(reply.status, 200) << path << " " << body << ": " << reply.body;
    return parseJson(reply.body).value_or(Json());
  }
  // Gives an empty string when no device belongs to the account.
  std::string phoneOf(const Json& state, std::string_view account) {
    for (const auto& d : state["devices"]) {
      if (d["account"] == account) return d["phone"];
    }
    return {};
  }
};

TEST_F(SimRoutesTest, ScanConnectsAndPostedMessagesReachTheAccount) {
  // A page follows the status stream.
  HttpConnection events(fx->port());
  // The stream is opened before the scan, so the change to connected arrives on it as it happens
  // and need not be asked for.
  ASSERT_TRUE(events.send(requestText(fx->port(), "GET", "/api/events",
                                      {{"Authorization", "Bearer test-token"}}, "", false)));
  ASSERT_TRUE(waitState("qr", "shop"));

  Json state = get("/api/sim/state");
  // These counts are those of the demo world; there is one device for each of the two accounts,
  // listed before it is linked.
  ASSERT_EQ(state["phones"].size(), 15u);
  ASSERT_EQ(state["groups"].size(), 4u);
  ASSERT_EQ(state["devices"].size(), 2u);
  std::string phone = phoneOf(state, "shop");
  EXPECT_EQ(phone, "8613800138001");
  EXPECT_EQ(state["devices"][0]["linked"], false);

  // No phone is named, so the scan is made by the phone assigned to the account. The stream then
  // has to show that number as selfId.
  EXPECT_EQ(post("/api/sim/scan", R"({"account":"shop"})"), Json::parse(R"({"ok":true})"));
  // The predicate sees what has been received so far, so the two fragments may arrive in separate
  // reads. The received text is printed if they never come.
  ASSERT_TRUE(events.readUntil([](std::string_view got) {
    return got.find(R"("id":"shop","name":"店铺","connected":true,"selfId":8613800138001)") !=
               std::string_view::npos &&
           got.find(R"("state":"connected")") != std::string_view::npos;
  })) << events.received();
  // The earlier state is a snapshot and still says the device is not linked, so it has to be
  // fetched again.
  state = get("/api/sim/state");
  EXPECT_EQ(state["devices"][0]["linked"], true);
  EXPECT_EQ(state["devices"][0]["online"], true);

  // A member posts in a group named by its subject.
  Json group = state["groups"][0];
  std::string member = group["members"][3]["phone"];
  // The doubled braces are fmt escapes for single ones in the JSON; the remaining {} take the
  // subject and the member's phone.
  Json sent = post("/api/sim/post", fmt::format(R"({{"group":"{}","from":"{}","text":"你好"}})",
                                                std::string(group["subject"]), member));
  ASSERT_TRUE(sent.contains("id"));
  // The log shows a group by its number and not by its jid, so the part of the jid before the @ is
  // turned into that number in the same way.
  std::int64_t gid = groupNumber(wa::makeJid(
      std::string(group["jid"]).substr(0, std::string(group["jid"]).find('@')), wa::kGroupServer));
  // The name of the sender may stand between the number and the text, so the line's start and its
  // end are looked for separately.
  EXPECT_TRUE(waitFor([&] {
    return fx->logs.contains(fmt::format("[店铺] [{}] 群消息 {}", gid, member)) &&
           fx->logs.contains("：你好");
  }));
}

// A wrong code is refused without using up the real one: the correct code is sent after it and
// still links the account.
TEST_F(SimRoutesTest, PairingCodeConfirmedByThePhone) {
  ASSERT_TRUE(waitState("qr", "club"));
  auto reply = fx->call("POST", "/api/a/club/pair_phone", R"({"phone":"8613800138002"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string code = parseJson(reply.body).value()["code"];
  auto wrong = fx->call("POST", "/api/sim/pair", R"({"phone":"8613800138002","code":"AAAA-AAAA"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"wrong pairing code\"}\n");
  post("/api/sim/pair", fmt::format(R"({{"phone":"8613800138002","code":"{}"}})", code));
  EXPECT_TRUE(waitState("connected", "club"));
}

TEST_F(SimRoutesTest, MembersAdminsContactsAndTheLog) {
  ASSERT_TRUE(waitState("qr", "shop"));
  // Names the phone explicitly, where the other tests let the route pick the account's own.
  post("/api/sim/scan", R"({"account":"shop","phone":"8613800138001"})");
  ASSERT_TRUE(waitState("connected", "shop"));
  Json state = get("/api/sim/state");
  std::string subject = state["groups"][0]["subject"];

  post("/api/sim/members", fmt::format(R"({{"group":"{}","remove":["8613700137002"]}})", subject));
  post("/api/sim/admin",
       fmt::format(R"({{"group":"{}","phone":"8613700137004","admin":true}})", subject));
  post("/api/sim/contacts", R"({"owner":"8613800138001","phone":"8613700137004","name":"刘总"})");
  state = get("/api/sim/state");
  // The two flags work in opposite directions: removed starts true and falls when the phone is
  // still found, promoted starts false and rises when the phone is found as an admin.
  bool removed = true;
  bool promoted = false;
  for (const auto& m : state["groups"][0]["members"]) {
    removed = removed && m["phone"] != "8613700137002";
    promoted = promoted || (m["phone"] == "8613700137004" && m["admin"] == true);
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(promoted);

  // The approval group has a pending request; another phone asks too.
  std::string approval;
  for (const auto& g : state["groups"]) {
    if (g["approval"] == true) approval = g["jid"];
  }
  ASSERT_FALSE(approval.empty());
  // The group is given by the part of its jid before the @, the other accepted form besides the
  // subject used above.
  post("/api/sim/members", fmt::format(R"({{"group":"{}","request":["8613700137010"]}})",
                                       approval.substr(0, approval.find('@'))));
  state = get("/api/sim/state");
  for (const auto& g : state["groups"]) {
    if (g["jid"] == approval) {
      // One request was already waiting in the demo world and one was just added.
      EXPECT_EQ(g["pending"].size(), 2u);
    }
  }

  // What the program does shows in the log: here, the group list it reads.
  ASSERT_TRUE(advanceUntil(
      [&] {
        for (const auto& e : net().netLog()) {
          if (e.kind == "joined_groups") return true;
        }
        return false;
      },
      5s));
  auto* shop = fx->app().accounts.find("shop");
  // Sends through the account's own client, so the log entry carries the account's name. The 20
  // second deadline runs on the fixture's clock.
  auto cli = client(*shop);
  ASSERT_TRUE(
      cli->sendMessage(Deadline(fx->clock, 20s),
                       wa::makeJid(approval.substr(0, approval.find('@')), wa::kGroupServer),
                       wa::TextContent{"公告"})
          .has_value());
  Json log = get("/api/sim/log");
  // At least the group list read that was waited for and the message just sent.
  ASSERT_GE(log["entries"].size(), 2u);
  Json last = log["entries"].back();
  EXPECT_EQ(last["kind"], "message");
  EXPECT_EQ(last["account"], "shop");
  EXPECT_EQ(last["chat"], approval);
  EXPECT_EQ(last["text"], "公告");
  // The next field is the seq of the last entry, and since leaves out that entry itself. A reader
  // can therefore pass next back each time: with nothing new it gets an empty list and the same
  // next.
  EXPECT_EQ(log["next"], last["seq"]);
  Json later = get(fmt::format("/api/sim/log?since={}", std::int64_t(log["next"])));
  EXPECT_EQ(later["entries"].size(), 0u);
  EXPECT_EQ(later["next"], log["next"]);
}

// A refusal with code 402 must end in the banned state and not in a plain disconnect, with the
// code and its reason in the note.
TEST_F(SimRoutesTest, FaultsReachTheAccount) {
  ASSERT_TRUE(waitState("qr", "shop"));
  post("/api/sim/scan", R"({"account":"shop"})");
  ASSERT_TRUE(waitState("connected", "shop"));
  post("/api/sim/fault", R"({"account":"shop","kind":"refuse402"})");
  ASSERT_TRUE(waitState("banned", "shop"));
  EXPECT_EQ(account("shop").status().note,
            "WhatsApp 拒绝连接（402 account temporarily banned），号可能被限制或封禁");
}

TEST_F(SimRoutesTest, ARateFaultRefusesTheNextSendsWith429) {
  ASSERT_TRUE(waitState("qr", "shop"));
  post("/api/sim/scan", R"({"account":"shop"})");
  ASSERT_TRUE(waitState("connected", "shop"));
  post("/api/sim/fault", R"({"account":"shop","kind":"rateLimit","count":1})");
  auto note = [&] {
    auto done = std::make_shared<std::optional<Result<void>>>();
    queuePrivate(account("shop"), 0, "备忘", SendPriority::Outreach).then([done](Result<void> r) {
      *done = std::move(r);
    });
    EXPECT_TRUE(advanceUntil([&] { return done->has_value(); }, 1min));
    return done->value_or(fail("no answer"));
  };
  auto refused = note();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<int>(wa::ErrorCode::RateLimited));
  EXPECT_TRUE(note());  // only the next one
}

TEST_F(SimRoutesTest, MalformedRequestsAreRefused) {
  ASSERT_TRUE(waitState("qr", "shop"));
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"/api/sim/scan", "{", "JSON 格式错误"},
      {"/api/sim/scan", "{}", "account is required"},
      {"/api/sim/scan", R"({"account":"nobody"})", "unknown account \"nobody\""},
      {"/api/sim/scan", R"({"account":"shop","phone":"123"})", "unknown phone 123"},
      {"/api/sim/pair", R"({"phone":"8613800138001"})", "phone and code are required"},
      {"/api/sim/post", R"({"from":"8613700137001"})", "group is required (its id or subject)"},
      {"/api/sim/post", R"({"group":"没有这个群","from":"8613700137001"})",
       "unknown group \"没有这个群\""},
      {"/api/sim/post", R"({"group":"读书交流群"})", "from is required (the posting phone)"},
      {"/api/sim/post", R"({"group":"读书交流群","from":"8613700137001","kind":"gif"})",
       "unknown kind \"gif\""},
      {"/api/sim/post", R"({"group":"读书交流群","from":"8613700137001","kind":"revoke"})",
       "a revoke needs target (a message id)"},
      {"/api/sim/post", R"({"group":"读书交流群","from":"8613700137001","text":5})",
       "JSON 格式错误"},
      {"/api/sim/post", R"({"group":"读书交流群","from":"447700900999"})",
       "unknown phone 447700900999"},
      {"/api/sim/members", R"({"group":"读书交流群"})",
       "add, remove or request is required (a list of phones)"},
      {"/api/sim/members", R"({"group":"读书交流群","add":"8613700137001"})", "JSON 格式错误"},
      {"/api/sim/admin", R"({"group":"读书交流群"})", "phone is required"},
      {"/api/sim/contacts", R"({"owner":"8613800138001"})", "owner and phone are required"},
      {"/api/sim/fault", R"({"account":"shop","kind":"explode"})",
       "kind must be one of drop, logout, ban, replaced, outdated, refuse402, refuse406, "
       "rateLimit"},
      {"/api/sim/fault", R"({"account":"shop","kind":"rateLimit","count":-1})",
       "count must not be negative"},
      {"/api/sim/fault", R"({"account":"shop","kind":"drop"})",
       "account shop has no live connection"},
  };
  for (const auto& c : cases) {
    auto reply = fx->call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body;
    auto answer = parseJson(reply.body);
    ASSERT_TRUE(answer.has_value()) << reply.body;
    EXPECT_EQ((*answer)["error"], c.error) << c.path << " " << c.body;
  }
  auto badSince = fx->call("GET", "/api/sim/log?since=x");
  EXPECT_EQ(badSince.status, 400);
  EXPECT_EQ(badSince.body, "{\"error\":\"since must be a whole number\"}\n");
  EXPECT_EQ(httpRequest(fx->port(), "GET", "/api/sim/state").status, 401);
}

}  // namespace
}  // namespace bw::test
