// The AI routes over real HTTP: the panel on 127.0.0.1 with a global store in a
// temporary folder and the writer pointed at a stand-in chat-completions service.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "content/ai_writer.hpp"
#include "desktop/secret.hpp"
#include "support/chat_service.hpp"
#include "support/panel_fixture.hpp"
#include "web/routes_ai.hpp"

namespace bw::web {
namespace {

using test::HeaderList;
using test::httpRequest;

// The real secret box, or one that cannot protect anything (saving fails).
class SwitchBox final : public SecretBox {
 public:
  // Takes over the real box. Only protect() obeys the switch, so keys stored earlier can still be
  // read while saving fails.
  explicit SwitchBox(std::unique_ptr<SecretBox> real) : real_(std::move(real)) {}
  Result<std::string> protect(std::string_view plain) override {
    if (broken) return fail("无法保护密钥");
    return real_->protect(plain);
  }
  Result<std::string> unprotect(std::string_view stored) override {
    return real_->unprotect(stored);
  }
  bool looksProtected(std::string_view stored) const override {
    return real_->looksProtected(stored);
  }
  // Atomic because the test's thread sets it while the panel serves requests on another thread.
  std::atomic<bool> broken = false;

 private:
  std::unique_ptr<SecretBox> real_;
};

class AIRoutes : public ::testing::Test {
 protected:
  // The routes are registered before the panel starts, and signing in comes last because it needs
  // the running panel. The ASSERTs end the setup at the first failure, so no test runs without a
  // session.
  void SetUp() override {
    ASSERT_TRUE(addAIRoutes(f_.panel, store_, writer_));
    ASSERT_TRUE(f_.start());
    ASSERT_TRUE(service_.start());
    sid_ = f_.signIn();
    ASSERT_FALSE(sid_.empty());
  }

  // Sends a request with the session cookie and keeps the answer's body, which lets a test search
  // everything the panel returned for traces of the key.
  test::HttpReply call(std::string_view method, std::string_view target,
                       std::string_view body = {}) {
    HeaderList headers{{"Cookie", "sid=" + sid_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = httpRequest(f_.port(), method, target, headers, body);
    replies_.push_back(reply.body);
    return reply;
  }

  // Writes the settings straight to the store, bypassing the route, so that a test starts from
  // known values whatever the PUT handler does.
  void storeAI(const AICfg& ai) {
    auto saved = store_.updateGlobal([&](Global& g) -> Result<void> {
      g.ai = ai;
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().text;
  }

  AICfg serviceSettings(std::string key) const {
    AICfg ai;
    ai.baseURL = service_.url("/v1");
    ai.apiKey = std::move(key);
    ai.model = "gpt-test";
    return ai;
  }

  // The order of these members matters: store_ is built from the fixture's log, the folder and
  // box_, and writer_ from store_ and the fixture's clock.
  test::PanelFixture f_;
  test::TempDir dir_;
  SwitchBox box_{desktop::makeSecretBox(dir_ / "keys" / "secret.key")};
  GlobalStore store_{dir_.path(), f_.log, box_};
  AIWriter writer_{store_, f_.clock};
  test::ChatService service_;
  std::string sid_;
  std::vector<std::string> replies_;  // every answer body, to look for the key
};

// The settings of a fresh store. Answers end in a newline, which the exact comparisons include.
constexpr std::string_view kDefaults =
    R"({"baseURL":"","model":"","persona":"","maxLen":300,"hasKey":false,"keyTail":""})"
    "\n";

// The body and content type are acceptable, and only the cookie is missing, so the 401 can have no
// other cause.
TEST_F(AIRoutes, NeedASession) {
  const std::pair<std::string_view, std::string_view> routes[] = {
      {"GET", "/api/ai"}, {"PUT", "/api/ai"}, {"POST", "/api/ai/write"}};
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    auto reply =
        httpRequest(f_.port(), method, target, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "{\"error\":\"未登录\"}\n");
  }
}

// Sends each text with blanks around it and the address as a full endpoint. The handler trims
// them, cuts "/chat/completions/" off the address and turns a length of 0 into 300. Of the key,
// the answer shows only that there is one and its last four characters, "3456".
TEST_F(AIRoutes, ShowsTheSettingsWithoutTheKey) {
  auto reply = call("GET", "/api/ai");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, kDefaults);

  reply = call("PUT", "/api/ai",
               R"({"baseURL":" https://api.example.com/v1/chat/completions/ ",)"
               R"("apiKey":" sk-abcdef123456 ","model":" gpt-4o ","persona":" 亲切 ","maxLen":0})");
  const std::string want =
      R"({"baseURL":"https://api.example.com/v1","model":"gpt-4o","persona":"亲切",)"
      R"("maxLen":300,"hasKey":true,"keyTail":"3456"})"
      "\n";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, want);
  EXPECT_EQ(call("GET", "/api/ai").body, want);
  // The store itself holds the whole key, trimmed.
  EXPECT_EQ(store_.getGlobal()->ai.apiKey, "sk-abcdef123456");

  for (const auto& body : replies_) EXPECT_EQ(body.find("sk-abcdef"), std::string::npos) << body;
}

// Lists how apiKey and clearKey combine. An absent, empty or blank key means "unchanged", since
// the page is not given the stored key and cannot send it back. Removing it therefore takes
// clearKey, which also beats a key sent in the same request.
TEST_F(AIRoutes, KeepsReplacesOrClearsTheKey) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantKey;
  };
  const Case cases[] = {
      {"an empty key keeps the stored one", R"({"apiKey":"","clearKey":false})", "first-1111"},
      {"a blank key keeps it", R"({"apiKey":"   "})", "first-1111"},
      {"no key keeps it", R"({"model":"m"})", "first-1111"},
      {"the same key keeps it", R"({"apiKey":"first-1111"})", "first-1111"},
      {"a new key replaces it", R"({"apiKey":" second-2222 "})", "second-2222"},
      {"clearKey removes it", R"({"apiKey":"","clearKey":true})", ""},
      {"clearKey wins over a sent key", R"({"apiKey":"third-3333","clearKey":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the settings for each row, so that no case depends on the one before it.
    storeAI(serviceSettings("first-1111"));
    auto reply = call("PUT", "/api/ai", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(store_.getGlobal()->ai.apiKey, c.wantKey);
    // "second-2222" gives "2222"; with no key the tail is empty and hasKey is false.
    const std::string tail = c.wantKey.empty() ? "" : c.wantKey.substr(c.wantKey.size() - 4);
    EXPECT_NE(
        reply.body.find(fmt::format(R"("hasKey":{},"keyTail":"{}")", !c.wantKey.empty(), tail)),
        std::string::npos)
        << reply.body;
  }
}

// A PUT replaces the section and does not merge it: fields left out fall back to their defaults,
// so the address and persona are emptied and 800 becomes 300. The key is the exception and stays.
TEST_F(AIRoutes, ReplacesTheWholeSection) {
  AICfg old = serviceSettings("first-1111");
  old.persona = "旧的";
  old.maxLen = 800;
  storeAI(old);
  auto reply = call("PUT", "/api/ai", R"({"model":"m"})");
  EXPECT_EQ(reply.body,
            R"({"baseURL":"","model":"m","persona":"","maxLen":300,"hasKey":true,"keyTail":"1111"})"
            "\n");
}

// Zero selects the default of 300, while other values are clamped to 20..1500: 10 and -3 become
// 20, 5000 becomes 1500. A number inside a string is accepted, and 120.9 is cut to 120.
TEST_F(AIRoutes, BringsTheLengthLimitIntoRange) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0", 300}, {"10", 20}, {"5000", 1500}, {"-3", 20}, {"\"800\"", 800}, {"120.9", 120}};
  for (const auto& [sent, want] : cases) {
    SCOPED_TRACE(sent);
    // Doubled braces are fmt's escape for literal ones, so "10" is sent as {"maxLen":10}.
    auto reply = call("PUT", "/api/ai", fmt::format(R"({{"maxLen":{}}})", sent));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(store_.getGlobal()->ai.maxLen, want);
    EXPECT_NE(reply.body.find(fmt::format(R"("maxLen":{},)", want)), std::string::npos);
  }
}

TEST_F(AIRoutes, RefusesBadRequestsAndReportsSaveErrors) {
  storeAI(serviceSettings("first-1111"));
  // Taken before the failing requests and compared at the end: neither a bad body nor a failed
  // save may change what the store hands out.
  const auto before = store_.getGlobal();

  auto reply = call("PUT", "/api/ai", "{nope");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"JSON 格式错误\"}\n");
  // Numbers in strings pass, but a boolean does not and counts as malformed JSON.
  reply = call("PUT", "/api/ai", R"({"maxLen":true})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"JSON 格式错误\"}\n");

  // From here on the key cannot be protected, so the save fails. That is the server's trouble and
  // gives 500 with the box's message, unlike the 400 for bad input.
  box_.broken = true;
  reply = call("PUT", "/api/ai", R"({"model":"other","apiKey":"second-2222"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("无法保护密钥"), std::string::npos) << reply.body;
  EXPECT_EQ(store_.getGlobal(), before);
}

TEST_F(AIRoutes, AKeyThatCannotBeReadHereMustBeEnteredAgain) {
  // global.json written where another key file protected the key.
  auto elsewhere = desktop::makeSecretBox(dir_ / "elsewhere" / "secret.key");
  // Protected with a different key file, so the box of this test's store cannot turn it back.
  auto stored = elsewhere->protect("sk-from-elsewhere");
  ASSERT_TRUE(stored);
  test::writeText(dir_ / "global.json",
                  fmt::format(R"({{"ai":{{"model":"m","apiKey":"{}"}}}})", *stored));
  // Reads the file again, because the store was created before it was written.
  store_.loadGlobal();

  // An unreadable key counts as no key, but two extra fields tell the page why and ask for a new
  // one.
  const std::string unreadable =
      R"("hasKey":false,"keyTail":"","keyUnreadable":true,"keyNote":"已保存的 AI 密钥无法在本机解密，请重新输入"})";
  auto reply = call("GET", "/api/ai");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(unreadable), std::string::npos) << reply.body;

  // Other changes keep the stored key as it was; clearing it ends the note.
  reply = call("PUT", "/api/ai", R"({"model":"other"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(unreadable), std::string::npos) << reply.body;
  // The protected text must survive in the file unchanged, though the panel cannot read it; saving
  // an empty key over it would lose it for good.
  EXPECT_NE(test::readText(dir_ / "global.json").find(*stored), std::string::npos);
  reply = call("PUT", "/api/ai", R"({"model":"other","clearKey":true})");
  EXPECT_EQ(reply.body.find("keyUnreadable"), std::string::npos) << reply.body;
  EXPECT_EQ(test::readText(dir_ / "global.json").find(*stored), std::string::npos);
}

// Follows one request through panel, writer and service. The model's answer is cleaned on the way
// back: the surrounding quotes and the Markdown asterisks go, and the square brackets become 【】,
// so the text no longer contains a CQ code.
TEST_F(AIRoutes, WritesAGroupText) {
  storeAI(serviceSettings("sk-route-key-9999"));
  service_.answerText("“**周末**见 [CQ:at,qq=1]”");

  auto reply = call("POST", "/api/ai/write", R"({"prompt":" 写个通知 ","reference":"周六"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"text\":\"周末见 【CQ:at,qq=1】\"}\n");

  auto got = service_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-route-key-9999");
  auto prompt = test::promptOf(got[0]);
  EXPECT_TRUE(prompt.system.starts_with("你在帮 QQ 群管理员写发到群里的消息。"));
  // The requirement arrives trimmed, and the reference follows under its own heading.
  EXPECT_EQ(prompt.user, "写作要求：写个通知\n\n已有内容 / 资料（以此为准）：\n周六\n");
}

// Goes through the errors in turn: settings missing, prompt blank, prompt of the wrong type, and
// finally the service refusing the key. Each gives 400, even the service's own 401; on these
// routes a 401 means that the session is missing.
TEST_F(AIRoutes, AnswersWriterErrorsWith400) {
  auto reply = call("POST", "/api/ai/write", R"({"prompt":"写个通知"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型\"}\n");

  storeAI(serviceSettings("sk-route-key-9999"));
  reply = call("POST", "/api/ai/write", R"({"prompt":"  ","reference":""})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"请填写写作要求\"}\n");

  reply = call("POST", "/api/ai/write", R"({"prompt":1})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"JSON 格式错误\"}\n");

  // The service repeats the key in its error message. The panel passes that message on with the
  // key replaced by ***.
  service_.answer(
      {401, R"({"error":{"message":"Incorrect API key provided: sk-route-key-9999"}})"});
  reply = call("POST", "/api/ai/write", R"({"prompt":"写个通知"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "{\"error\":\"AI 密钥无效或无权限（401）：Incorrect API key provided: ***\"}\n");

  // Looks for the key in each answer of this test and in the captured log lines, since an error
  // text could carry it to either place.
  for (const auto& body : replies_) EXPECT_EQ(body.find("sk-route"), std::string::npos) << body;
  for (const auto& line : f_.logs.lines())
    EXPECT_EQ(line.find("sk-route"), std::string::npos) << line;
}

}  // namespace
}  // namespace bw::web
