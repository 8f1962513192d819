// Damaged input for the parsers of outside text: JSON records, settings patches,
// backup files, CQ codes, request paths and whole HTTP requests. Each round feeds one mutated valid
// document; the answer must be a value or an error. BW_FUZZ_ROUNDS runs longer.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/backup.hpp"
#include "actions/cq.hpp"
#include "automation/leads.hpp"
#include "content/activity.hpp"
#include "content/library.hpp"
#include "core/json_record.hpp"
#include "global/global.hpp"
#include "settings/patch.hpp"
#include "support/app_fixture.hpp"
#include "support/fuzz.hpp"
#include "support/http_client.hpp"
#include "support/panel_fixture.hpp"
#include "web/answer.hpp"
#include "web/router.hpp"

namespace bw::test {
namespace {

// A fixed instant, so the settings built from these patches do not depend on when the test runs.
const SysTime kNow = SysTime(std::chrono::seconds(1'772'000'000));

// Applies a patch to the defaults and encodes the result in full, so the corpus holds a whole
// settings document and not just the keys of the patch. A refused patch would fall back to the
// plain defaults without failing a test, and the corpus would then lose its group, welcome text
// and rule.
std::string sampleSettings() {
  auto s = applySettingsPatch(
      defaultSettings(),
      R"({"managedGroups":[7,"8"],"welcome":{"enabled":true,"message":"欢迎 [CQ:at,qq=1]"},)"
      R"("rules":[{"keywords":["价格","price"],"reply":"看置顶","enabled":true}]})",
      kNow);
  return encodeJson(s ? *s : defaultSettings(), 2);
}

// Encodes only what decoded without an error, starting from a fresh value each time so nothing
// carries over between inputs. The output is dropped: the check is that neither direction crashes
// or throws.
template <class T>
void decodeAndEncode(const std::string& input) {
  T value{};
  if (decodeJson(input, value)) (void)encodeJson(value);
}

TEST(Fuzz, JsonRecordsDecodeOrFail) {
  Global global;
  global.blacklist = {{.qq = 5, .reason = "广告", .addedAt = 1}};
  global.alert.enabled = true;
  global.ai.model = "m";
  const std::vector<std::string> corpus = {
      sampleSettings(),
      encodeJson(global),
      R"([{"id":"a","title":"标题","text":"正文","media":"lib/a.png","kind":"image","size":3,"createdAt":1}])",
      R"({"since":1,"days":{"2026-03-08":{"1":{"msgs":2,"joins":1,"leaves":0,"users":{"7":2}}}},"names":{"7":"Ann"}})",
      R"([{"time":1,"group":7,"user":8,"keyword":"价格","text":"多少钱","groupName":"g"}])",
      R"({"a":[1,2.5,-3e7,"x\u00e9\ud83d\ude00",null,true,{"b":{}}]})",
  };
  // Every input goes to all the record types, not only the one it was written for. Valid JSON of
  // the wrong shape is therefore tried as well as broken syntax.
  fuzz(1, corpus, 1000, [](const std::string& input) {
    decodeAndEncode<Settings>(input);
    decodeAndEncode<Global>(input);
    decodeAndEncode<std::vector<LibItem>>(input);
    decodeAndEncode<ActivityData>(input);
    decodeAndEncode<std::vector<LeadRecord>>(input);
    if (auto json = parseJson(input)) (void)dumpJson(*json, 2);
  });
}

TEST(Fuzz, SettingsPatchesApplyOrFail) {
  const std::vector<std::string> corpus = {
      sampleSettings(),
      R"({"managedGroups":[7],"welcome":{"enabled":true,"message":"hi"}})",
      R"({"rules":[{"keywords":["a"],"reply":"b"}],"quietHours":{"enabled":true,"from":"23:00","to":"07:00"}})",
      R"({"blacklistKeywords":["x"],"limits":{"perMinute":"5"}})",
  };
  // Each patch is applied to new defaults, so an accepted one cannot influence the next input.
  fuzz(2, corpus, 1000, [](const std::string& input) {
    if (auto next = applySettingsPatch(defaultSettings(), input, kNow)) (void)encodeJson(*next);
  });
}

TEST(Fuzz, BackupsRestoreOrFail) {
  AppFixture fx({{"one", "店铺"}, {"two", ""}});
  App& app = fx.start();
  // Gives account "one" a group and an enabled welcome before the backup is made, so the backup to
  // be damaged holds more than defaults.
  auto patched = app.accounts.find("one")->updateSettings([](const Settings& s) {
    return applySettingsPatch(s, R"({"managedGroups":[7],"welcome":{"enabled":true}})", kNow);
  });
  ASSERT_TRUE(patched) << patched.error().text;
  const std::vector<std::string> corpus = {
      dumpJson(makeBackup(app.accounts, app.global, fx.clock), 2)};
  // All rounds restore into the same running app. A damaged backup that is still accepted becomes
  // the state the next one meets, while the corpus stays as it was made before the loop.
  fuzz(3, corpus, 200, [&](const std::string& input) {
    (void)restoreBackup(input, app.accounts, app.global, fx.clock);
  });
  // The program still answers.
  EXPECT_EQ(fx.call("GET", "/api/accounts").status, 200);
}

TEST(Fuzz, CqCodesParseOrPassAsText) {
  const std::vector<std::string> corpus = {
      "你好 [CQ:at,qq=12345] 看这里 [CQ:image,file=file:///tmp/a.png]",
      "[CQ:video,file=lib/b.mp4][CQ:at,qq=all] &#91;不是代码&#93;",
      "[CQ:face,id=1] [CQ:at,qq=8613800138000,name=a&#44;b]",
  };
  // Knows odd numbers only, so both outcomes of a lookup occur: 12345 gives a Jid, 8613800138000
  // gives nullopt. A changed last digit can move a code from one branch to the other.
  const MemberLookup members = [](std::int64_t user) -> std::optional<wa::Jid> {
    if (user % 2 == 0) return std::nullopt;
    return wa::Jid{.user = std::to_string(user), .server = "s.whatsapp.net"};
  };
  fuzz(4, corpus, 2000, [&](const std::string& input) {
    auto parsed = parseOut(input, members);
    (void)cqParam(input, "qq");
    (void)cqEscape(parsed.text);
  });
}

TEST(Fuzz, RequestPathsRouteOrMiss) {
  web::Router router;
  // Builds a handler that writes its route name and the captured path values into the body, so
  // each captured value is really read. GET on /api/a/one/groups/42/members yields "members" with
  // acc=one and gid=42. The name is captured by copy because the parameter is gone once named()
  // returns.
  auto named = [](std::string name) {
    return [name](web::Request& req, web::Response& res) {
      res.body = name;
      for (const auto& [k, v] : req.pathValues) res.body += " " + k + "=" + v;
    };
  };
  router.add("", "/", named("files"));
  router.add("", "/api/", named("api"));
  router.add("GET", "/api/a/{acc}/groups/{gid}/members", named("members"));
  router.add("POST", "/api/a/{acc}/broadcast", named("broadcast"));
  router.add("PUT", "/api/library/{id}", named("put"));
  const std::vector<std::string> corpus = {"/api/a/one/groups/42/members", "/api/a/x/broadcast",
                                           "/api/library/a.png", "/", "/app.js"};
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", ""};
  // Lives outside the lambda, so its state moves on from round to round and the methods vary.
  Mutator pick(5);
  fuzz(5, corpus, 2000, [&](const std::string& input) {
    // Routes the path both as it came and after cleaning. The method is drawn separately for each
    // of the two, so they may differ in method as well.
    for (const std::string& path : {input, web::cleanPath(input)}) {
      auto req = web::Request::make(methods[pick.below(std::size(methods))], path);
      web::Response res;
      (void)router.dispatch(req, res);
    }
  });
}

TEST(Fuzz, RawRequestsAreAnsweredOrRefused) {
  // Both limits are two seconds, well below the ten seconds readToEnd() is given further down. A
  // server that keeps its limits therefore ends the connection before the test gives up.
  PanelFixture f(
      ServerLimits{.headerTime = std::chrono::seconds(2), .progressTime = std::chrono::seconds(2)});
  // Reads up to 1 << 20 bytes, which is 1 MiB, and echoes them. A body that cannot be read becomes
  // a 400, so damaged framing still gets an answer.
  ASSERT_TRUE(f.panel.handle("POST", "/api/restore", [](web::Request& req, web::Response& res) {
    auto body = req.readBody(1 << 20);
    web::respondErr(res, body ? 200 : 400, body ? *body : "bad body");
  }));
  ASSERT_TRUE(f.start());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port()) + "\r\n";
  // The chunked request carries "hello" and "abc", eight bytes in two chunks, the second with an
  // extension after its size. The last entry puts two requests on one connection, so damage to the
  // first one's length can shift where the second begins.
  const std::vector<std::string> corpus = {
      "GET /api/events?x=1&y=%41+b HTTP/1.1\r\n" + host + "Cookie: sid=abc\r\n\r\n",
      "POST /api/login HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"password\":\"nothing\"}",
      "POST /api/restore HTTP/1.1\r\n" + host +
          "Authorization: Bearer tok-123\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
      "HEAD /app.js HTTP/1.0\r\nRange: bytes=0-3,5-\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
          "GET /api/nothing HTTP/1.1\r\n" + host + "\r\n",
  };
  fuzz(6, corpus, 150, [&](const std::string& input) {
    HttpConnection conn(f.port());
    conn.send(input);
    conn.finishSending();
    // Whatever came, the server answers or closes; it never leaves the
    // connection hanging past its limits.
    if (!conn.readToEnd(std::chrono::seconds(10))) throw std::runtime_error("no end");
  });
  EXPECT_EQ(httpRequest(f.port(), "GET", "/api/nothing").status, 404);
}

}  // namespace
}  // namespace bw::test
