// The AI writer against a stand-in chat-completions service on 127.0.0.1: the
// request frame, the mapping of every failure, the time limit on a manual clock,
// the cleaning of written texts and the memory of recent outputs.
#include "content/ai_writer.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

// Boost 1.74's Asio uses std::exchange without including it.
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "desktop/secret.hpp"
#include "support/chat_service.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;
using test::ChatService;
namespace asio = boost::asio;

constexpr std::string_view kKey = "sk-test-0123456789abcdef";
constexpr std::string_view kNotConfigured = "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型";
constexpr std::string_view kNothingWritten = "AI 没有写出内容，请调整写作要求再试";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class AIWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    useService();
  }

  // Settings complete and pointing at the stand-in service.
  void useService() {
    configure([this](AICfg& ai) {
      ai.baseURL = service.url("/v1");
      ai.apiKey = kKey;
      ai.model = "gpt-test";
    });
  }

  void configure(const std::function<void(AICfg&)>& edit) {
    auto saved = store.updateGlobal([&](Global& g) -> Result<void> {
      edit(g.ai);
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().text;
  }

  Result<std::string> write(std::string_view brief, std::string_view reference = "",
                            const std::vector<std::string>& recent = {}, bool group = true) {
    return writer.aiCompose(group, brief, reference, recent);
  }

  test::ChatPrompt lastPrompt() const {
    auto got = service.requests();
    return got.empty() ? test::ChatPrompt{} : test::promptOf(got.back());
  }

  test::TempDir dir;
  ManualClock clock{SysTime(std::chrono::seconds(1'700'000'000))};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  std::unique_ptr<SecretBox> secrets = desktop::makeSecretBox(dir / "keys" / "secret.key");
  GlobalStore store{dir.path(), log, *secrets};
  ChatService service;
  AIWriter writer{store, clock, {.timeLimit = 20s, .stop = {}}};
};

TEST_F(AIWriterTest, SendsTheChatCompletionsFrame) {
  configure([this](AICfg& ai) {
    ai.baseURL = service.url("/v1/chat/completions/");  // pasted as the full endpoint
    ai.persona = "  说话亲切  ";
    ai.maxLen = 120;
  });
  service.answerText("好的");

  auto text = write("  周末活动通知  ", "  周六下午两点  ", {"第一条\n第二行", "旧的"});
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "好的");

  auto got = service.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), fmt::format("Bearer {}", kKey));
  for (std::string_view name : {"Content-Type", "Authorization"}) {
    EXPECT_EQ(std::count_if(got[0].headers.begin(), got[0].headers.end(),
                            [&](const auto& h) { return h.first == name; }),
              1)
        << name;
  }
  EXPECT_EQ(
      got[0].body,
      R"({"model":"gpt-test","messages":[)"
      R"({"role":"system","content":"你在帮 QQ 群管理员写发到群里的消息。)"
      R"(直接输出消息正文，不要解释、不要标题、不要用 Markdown 符号，)"
      R"(可以适当分段和使用少量表情。不超过 120 字。)"
      R"(不要编造价格、优惠、时间、联系方式等具体信息，资料里没有的就不写。\n统一要求：说话亲切"},)"
      R"({"role":"user","content":"写作要求：周末活动通知\n)"
      R"(\n已有内容 / 资料（以此为准）：\n周六下午两点\n)"
      R"(\n最近已经发过下面这些，这次换个角度写，不要重复：\n- 第一条 第二行\n- 旧的\n"}],)"
      R"("temperature":0.8,"stream":false})");
}

TEST_F(AIWriterTest, BuildsTheMessagesFromWhatIsGiven) {
  const std::string rules =
      "直接输出消息正文，不要解释、不要标题、不要用 Markdown 符号，"
      "可以适当分段和使用少量表情。不超过 300 字。"
      "不要编造价格、优惠、时间、联系方式等具体信息，资料里没有的就不写。";
  struct Case {
    const char* name;
    bool group;
    std::string brief, reference;
    std::vector<std::string> recent;
    std::string wantSystem, wantUser;
  };
  const Case cases[] = {
      {"only a reference: the user message begins with its lead-in",
       true,
       "",
       "资料",
       {},
       "你在帮 QQ 群管理员写发到群里的消息。" + rules,
       "\n已有内容 / 资料（以此为准）：\n资料\n"},
      {"only a brief",
       true,
       "写点什么",
       "",
       {},
       "你在帮 QQ 群管理员写发到群里的消息。" + rules,
       "写作要求：写点什么\n"},
      {"a private greeting has the private opening",
       false,
       "生日祝福",
       "对方称呼：王姐",
       {},
       "你在帮用户写一条发给亲友或客户的 QQ 私信，语气真诚自然，像本人写的。" + rules,
       "写作要求：生日祝福\n\n已有内容 / 资料（以此为准）：\n对方称呼：王姐\n"},
      {"the reference is cut to 6000 characters",
       true,
       "",
       repeat("资", 6001),
       {},
       "你在帮 QQ 群管理员写发到群里的消息。" + rules,
       "\n已有内容 / 资料（以此为准）：\n" + repeat("资", 6000) + "\n"},
      {"earlier outputs go on one line each, cut to 200 characters",
       true,
       "通知",
       "",
       {"甲\r\n乙\n丙\r丁", repeat("旧", 201)},
       "你在帮 QQ 群管理员写发到群里的消息。" + rules,
       "写作要求：通知\n\n最近已经发过下面这些，这次换个角度写，不要重复：\n- 甲 乙 丙 丁\n- " +
           repeat("旧", 200) + "\n"},
  };
  service.answerText("好");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = write(c.brief, c.reference, c.recent, c.group);
    ASSERT_TRUE(text) << text.error().text;
    auto prompt = lastPrompt();
    EXPECT_EQ(prompt.system, c.wantSystem);
    EXPECT_EQ(prompt.user, c.wantUser);
  }
}

TEST_F(AIWriterTest, RefusesWithoutSettingsOrBriefAndSendsNothing) {
  EXPECT_EQ(write("  ", "\n\t").error().text, "请填写写作要求");

  const std::pair<const char*, std::function<void(AICfg&)>> missing[] = {
      {"no address", [](AICfg& ai) { ai.baseURL.clear(); }},
      {"no key", [](AICfg& ai) { ai.apiKey = "   "; }},
      {"no model", [](AICfg& ai) { ai.model.clear(); }},
  };
  for (const auto& [name, edit] : missing) {
    SCOPED_TRACE(name);
    useService();
    configure(edit);
    EXPECT_EQ(write("通知").error().text, kNotConfigured);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AIWriterTest, MapsEveryAnswer) {
  auto chat = [](std::string_view contentJson) {
    return fmt::format(R"({{"choices":[{{"message":{{"role":"assistant","content":{}}}}}]}})",
                       contentJson);
  };
  struct Case {
    const char* name;
    ChatService::Answer answer;
    std::string want;  // the text, or the error's text
  };
  const Case cases[] = {
      {"a text is cleaned", {200, chat(R"("<think>先想想\n</think>\n“**周末见**”")")}, "周末见"},
      {"an at-mention cannot pass as a CQ code",
       {200, chat(R"("[CQ:at,qq=123] 来开会")")},
       "【CQ:at,qq=123】 来开会"},
      {"the first choice counts",
       {200, R"({"choices":[{"message":{"content":"一"}},{"message":{"content":"二"}}]})"},
       "一"},
      {"keys in other letter cases", {200, R"({"Choices":[{"Message":{"Content":"好"}}]})"}, "好"},
      {"an empty text", {200, chat(R"("  \n ")")}, std::string(kNothingWritten)},
      {"only reasoning", {200, chat(R"("<think>嗯</think>")")}, std::string(kNothingWritten)},
      {"no content", {200, R"({"choices":[{"message":{}}]})"}, std::string(kNothingWritten)},
      {"no choices", {200, R"({"choices":[]})"}, R"(AI 接口返回格式无法识别：{"choices":[]})"},
      {"not JSON",
       {200, "<html>oops</html>", "text/html"},
       "AI 接口返回格式无法识别：<html>oops</html>"},
      {"content of the wrong kind",
       {200, chat("42")},
       R"(AI 接口返回格式无法识别：{"choices":[{"message":{"role":"assistant","content":42}}]})"},
      {"an unreadable answer shows its first 200 characters",
       {200, repeat("错", 250), "text/plain"},
       "AI 接口返回格式无法识别：" + repeat("错", 200)},
      {"401 with the service's message",
       {401,
        R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"},
       "AI 密钥无效或无权限（401）：Incorrect API key provided"},
      {"403 as plain text",
       {403, "forbidden\n", "text/plain"},
       "AI 密钥无效或无权限（403）：forbidden"},
      {"402",
       {402, R"({"error":{"message":"余额不足"}})"},
       "AI 余额不足或请求太频繁（402）：余额不足"},
      {"429",
       {429, R"({"error":{"message":"Rate limit reached"}})"},
       "AI 余额不足或请求太频繁（429）：Rate limit reached"},
      {"404",
       {404, R"({"error":{"message":"model not found"}})"},
       "接口地址或模型名不对（404）：model not found"},
      {"500 as plain text: the first 300 characters, trimmed",
       {500, "  " + repeat("e", 400), "text/plain"},
       "AI 接口返回 500：" + repeat("e", 298)},
      {"an error message that is not text",
       {400, R"({"error":{"message":42}})"},
       "AI 接口返回 400：42"},
      {"an error message of null: the body",
       {503, R"({"error":{"message":null}})"},
       R"(AI 接口返回 503：{"error":{"message":null}})"},
      {"an error that is not an object: the body",
       {502, R"({"error":"bad gateway"})"},
       R"(AI 接口返回 502：{"error":"bad gateway"})"},
      {"a text under another success status",
       {201, chat(R"("好")")},
       "AI 接口返回 201：" + chat(R"("好")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.answer);
    auto text = write("通知");
    EXPECT_EQ(text ? *text : text.error().text, c.want);
  }
}

TEST_F(AIWriterTest, CutsTheTextToTheLengthLimit) {
  configure([](AICfg& ai) { ai.maxLen = 20; });
  service.answerText(repeat("字", 30));
  auto text = write("通知");
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, repeat("字", 20));
  EXPECT_NE(lastPrompt().system.find("不超过 20 字。"), std::string::npos);
}

TEST_F(AIWriterTest, ReadsAtMost4MiBOfAnAnswer) {
  auto answerOf = [](std::size_t size) {
    return fmt::format(R"({{"choices":[{{"message":{{"content":"{}"}}}}]}})",
                       std::string(size, 'a'));
  };
  service.answer({200, answerOf(3 << 20)});
  auto text = write("通知");
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, std::string(300, 'a'));

  service.answer({200, answerOf(5 << 20)});  // its end is never read, so it does not parse
  text = write("通知");
  ASSERT_FALSE(text);
  const std::string start = R"({"choices":[{"message":{"content":")";
  EXPECT_EQ(text.error().text,
            "AI 接口返回格式无法识别：" + start + std::string(200 - start.size(), 'a'));
}

TEST_F(AIWriterTest, RefusesAddressesThatCannotBeUsed) {
  const char* addresses[] = {
      "ftp://example.com/v1", "example.com/v1",           "http://",
      "http://:8080/v1",      "http://example.com:99999", "http://user:secret@example.com/v1",
      "http://exa mple.com"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    configure([&](AICfg& ai) { ai.baseURL = address; });
    auto text = write("通知");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text.starts_with("接口地址有误：")) << text.error().text;
    EXPECT_EQ(text.error().text.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AIWriterTest, ReportsAServiceThatCannotBeReached) {
  int closedPort = 0;
  {
    ChatService gone;
    ASSERT_TRUE(gone.start());
    closedPort = gone.port();
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/v1", closedPort);
  configure([&](AICfg& ai) { ai.baseURL = url; });
  auto text = write("通知");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text,
            fmt::format("连接 AI 接口失败：Post \"{}/chat/completions\": could not connect", url));
}

// Test certificates: a key, and a certificate for it signed by `issuer` (self-
// signed without one), naming `ip` or `dns` as the subject's alternative name.
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

struct Issued {
  KeyPtr key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  CertPtr cert{X509_new(), X509_free};
};

Issued issue(std::string_view subject, std::string_view altName, const Issued* issuer) {
  Issued made;
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer == nullptr ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.data()),
                             static_cast<int>(subject.size()), -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert.get() : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  auto extend = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr && altName.empty()) extend(NID_basic_constraints, "critical,CA:TRUE");
  if (!altName.empty()) extend(NID_subject_alt_name, std::string(altName));
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

// A TLS service on 127.0.0.1 with the given certificate, answering every
// request it reads with a chat answer; it counts the handshakes that succeed.
class TlsChatService {
 public:
  explicit TlsChatService(const Issued& identity)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(tls_.native_handle(), identity.cert.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), identity.key.get());
    accept();
    serving_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsChatService() {
    asio::post(ioc_, [this] {
      acceptor_.close();
      if (stream_) stream_->next_layer().close();
    });
    serving_.join();
  }

  int port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      stream_.emplace(std::move(socket), tls_);
      stream_->async_handshake(
          asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
            if (ec) return accept();
            ++handshakes_;
            boost::beast::http::async_read(
                *stream_, buffer_, request_, [this](boost::system::error_code ec, std::size_t) {
                  if (ec) return accept();
                  answer_.result(200);
                  answer_.set(boost::beast::http::field::content_type, "application/json");
                  answer_.body() = R"({"choices":[{"message":{"content":"好"}}]})";
                  answer_.prepare_payload();
                  boost::beast::http::async_write(*stream_, answer_,
                                                  [this](boost::system::error_code, std::size_t) {
                                                    stream_->next_layer().close();
                                                    accept();
                                                  });
                });
          });
    });
  }

  asio::io_context ioc_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  const int port_ = acceptor_.local_endpoint().port();
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::http::response<boost::beast::http::string_body> answer_;
  std::atomic<int> handshakes_ = 0;
  std::thread serving_;
};

// Over HTTPS the service's certificate must chain to a trusted authority (here
// the test's own, made trusted through SSL_CERT_FILE as OpenSSL reads it) and
// name the address asked for; a self-signed one or one for another name gets
// no request.
TEST_F(AIWriterTest, TrustsOnlyCertificatesOfTrustedAuthoritiesForTheRightName) {
  const Issued authority = issue("Brasswick Test CA", "", nullptr);
  const std::filesystem::path trusted = dir.path() / "trusted.pem";
  {
    std::unique_ptr<FILE, decltype(&fclose)> out(fopen(trusted.c_str(), "w"), fclose);
    ASSERT_TRUE(out && PEM_write_X509(out.get(), authority.cert.get()) == 1);
  }
  ASSERT_EQ(setenv("SSL_CERT_FILE", trusted.c_str(), 1), 0);

  const struct {
    const char* what;
    Issued identity;
    const char* error;  // "" when the text comes through
  } cases[] = {
      {"signed for this address", issue("service", "IP:127.0.0.1", &authority), ""},
      {"signed for another name", issue("service", "DNS:ai.example.com", &authority),
       "the server's certificate is not trusted"},
      {"self-signed", issue("127.0.0.1", "IP:127.0.0.1", nullptr),
       "the server's certificate is not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsChatService tls(c.identity);
    const std::string url = fmt::format("https://127.0.0.1:{}/v1", tls.port());
    configure([&](AICfg& ai) { ai.baseURL = url; });
    auto text = write("通知");
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(text) << text.error().text;
      EXPECT_EQ(*text, "好");
      EXPECT_EQ(tls.handshakes(), 1);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().text,
                fmt::format("连接 AI 接口失败：Post \"{}/chat/completions\": {}", url, c.error));
      EXPECT_EQ(tls.handshakes(), 0);
    }
  }
  unsetenv("SSL_CERT_FILE");
}

TEST_F(AIWriterTest, GivesUpWhenTheTimeLimitPasses) {
  service.hold();
  auto pending = std::async(std::launch::async, [this] { return write("通知"); });
  ASSERT_TRUE(service.waitForRequests(1));

  clock.advance(19s);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto text = pending.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, fmt::format("连接 AI 接口失败：Post \"{}/chat/completions\": "
                                           "no answer within the time limit of 20s",
                                           service.url("/v1")));
}

TEST_F(AIWriterTest, NeverShowsTheKey) {
  service.answer(
      {401, fmt::format(R"({{"error":{{"message":"Incorrect API key provided: {}"}}}})", kKey)});
  auto text = write("通知");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "AI 密钥无效或无权限（401）：Incorrect API key provided: ***");

  service.answer({500, fmt::format("bad key {} given", kKey), "text/plain"});
  text = write("通知");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "AI 接口返回 500：bad key *** given");

  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(AIWriterTest, RemembersTheLastFiveOutputsOfEachJob) {
  EXPECT_TRUE(writer.aiRecent("one:3").empty());
  for (int i = 1; i <= 6; ++i) writer.aiRemember("one:3", fmt::format("通知{}", i));
  writer.aiRemember("r:3", "祝福");
  EXPECT_EQ(writer.aiRecent("one:3"),
            (std::vector<std::string>{"通知2", "通知3", "通知4", "通知5", "通知6"}));
  EXPECT_EQ(writer.aiRecent("r:3"), std::vector<std::string>{"祝福"});

  service.answerText("通知7");
  ASSERT_TRUE(write("活动通知", "", writer.aiRecent("one:3")));
  EXPECT_EQ(lastPrompt().user,
            "写作要求：活动通知\n\n最近已经发过下面这些，这次换个角度写，不要重复：\n"
            "- 通知2\n- 通知3\n- 通知4\n- 通知5\n- 通知6\n");
  EXPECT_EQ(writer.aiRecent("one:3").back(), "通知6");  // writing remembers nothing by itself
}

TEST(AITextCleaner, CleansWrittenTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"reasoning across lines", "<think>想\n一想</think>正文", 300, "正文"},
      {"each reasoning block, shortest match", "<think>x</think>甲<think>y</think>乙", 300, "甲乙"},
      {"an unclosed reasoning block stays", "<think>正文", 300, "<think>正文"},
      {"heading marks at line starts", "# 标题\n###\t小标题\n正文 #1 号", 300,
       "标题\n小标题\n正文 #1 号"},
      {"bold and underline marks", "**重要**和__强调__，*单星*", 300, "重要和强调，*单星*"},
      {"code fence lines", "```markdown\n内容\n  ```  \n", 300, "内容"},
      {"quotation marks around the text", "  “\"你好\"”  ", 300, "你好"},
      {"quotation marks inside stay", "他说“好”就行", 300, "他说“好”就行"},
      {"white space inside the quotes", "“ 你好 ”", 300, "你好"},
      {"square brackets", "[CQ:at,qq=1]好[]", 300, "【CQ:at,qq=1】好【】"},
      {"cut to the limit in characters", "  一二三四五  ", 3, "一二三"},
      {"the reasoning, quote and bold example", "<think>先想想</think>\n“**周末见**”", 300,
       "周末见"},
      {"invalid UTF-8 reads as U+FFFD", "好\xff", 300, "好\xef\xbf\xbd"},
  };
  AITextCleaner cleaner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleaner.cleanAIText(c.text, c.limit), c.want);
  }
}

TEST(AIPublic, ShowsOnlyTheEndOfALongKey) {
  struct Case {
    std::string key;
    bool hasKey;
    std::string tail;
  };
  const Case cases[] = {
      {"", false, ""},
      {"abcd", true, ""},
      {"abcde", true, "bcde"},
      {"密钥一二三四五", true, "二三四五"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    AICfg cfg;
    cfg.baseURL = "https://api.example.com/v1";
    cfg.apiKey = c.key;
    cfg.model = "m";
    cfg.persona = "p";
    cfg.maxLen = 500;
    auto view = aiPublic(cfg);
    EXPECT_EQ(view.hasKey, c.hasKey);
    EXPECT_EQ(view.keyTail, c.tail);
    EXPECT_EQ(view.baseURL, cfg.baseURL);
    EXPECT_EQ(view.model, "m");
    EXPECT_EQ(view.persona, "p");
    EXPECT_EQ(view.maxLen, 500);
  }
}

}  // namespace
}  // namespace bw
