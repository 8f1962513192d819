#include "content/ai_writer.hpp"

#include <algorithm>
#include <stop_token>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "desktop/http_post.hpp"

namespace bw {

namespace {

// The fixed frame of every request.
constexpr std::string_view kGroupOpening = "你在帮 QQ 群管理员写发到群里的消息。";
constexpr std::string_view kPrivateOpening =
    "你在帮用户写一条发给亲友或客户的 QQ 私信，语气真诚自然，像本人写的。";
constexpr std::string_view kRulesFirst =
    "直接输出消息正文，不要解释、不要标题、不要用 Markdown 符号，";
constexpr std::string_view kPersonaLead = "\n统一要求：";
constexpr std::string_view kBriefLead = "写作要求：";
// The line break at the front comes on top of the one userMessage writes after the brief, which
// leaves an empty line between the two parts.
constexpr std::string_view kReferenceLead = "\n已有内容 / 资料（以此为准）：\n";
constexpr std::string_view kRecentLead = "\n最近已经发过下面这些，这次换个角度写，不要重复：\n";

// The limit is only a request to the model here; the cleaner enforces it by cutting the answer.
std::string rulesSecond(std::int64_t limit) {
  return fmt::format(
      "可以适当分段和使用少量表情。不超过 {} "
      "字。不要编造价格、优惠、时间、联系方式等具体信息，资料里没有的就不写。",
      limit);
}

constexpr std::string_view kNotConfigured = "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型";
constexpr std::string_view kNoBrief = "请填写写作要求";
constexpr std::string_view kNothingWritten = "AI 没有写出内容，请调整写作要求再试";

// The parts of an answer that are read; everything else is ignored.
struct ChatMessage {
  std::string content;
  static constexpr auto jsonFields() { return std::tuple{field("content", &ChatMessage::content)}; }
};

struct ChatChoice {
  ChatMessage message;
  static constexpr auto jsonFields() { return std::tuple{field("message", &ChatChoice::message)}; }
};

struct ChatAnswer {
  std::vector<ChatChoice> choices;
  // Held as raw Json because statusDetail accepts a message of any JSON type.
  Json error;
  static constexpr auto jsonFields() {
    return std::tuple{field("choices", &ChatAnswer::choices), field("error", &ChatAnswer::error)};
  }
};

// Where requests go: the base address split for the HTTP client.
struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // without the brackets of an IPv6 address
  int port = 0;
  std::string authority;  // host and port as written
  std::string path;       // the base address's path followed by "/chat/completions"

  // Shown in connection errors, so whatever the authority and path contain becomes visible to the
  // operator.
  std::string url() const { return scheme + "://" + authority + path; }
};

// An empty text gives `fallback`, also when the address ends in a bare ":". Port 0 is refused.
Result<int> parsePort(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  int port = 0;
  for (char c : text) {
    // Testing the range before each multiplication keeps the int from overflowing: the value can
    // reach at most 65535 * 10 + 9 before the next digit or the final check rejects it.
    if (c < '0' || c > '9' || port > 65535) return failf("invalid port \"{}\"", text);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return failf("invalid port \"{}\"", text);
  return port;
}

// The address as the operator stored it (normalised: no trailing "/" and no
// "/chat/completions"). Errors say what is wrong without repeating the address.
Result<Endpoint> parseEndpoint(std::string_view base) {
  // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
  // and count as control characters.
  if (std::any_of(base.begin(), base.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return fail("the address holds blanks or control characters");
  auto sep = base.find("://");
  if (sep == std::string_view::npos) return fail("the address must begin with http:// or https://");
  Endpoint ep;
  ep.scheme = toLowerAscii(base.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https")
    return failf("unsupported protocol \"{}\"", base.substr(0, sep));
  std::string_view rest = base.substr(sep + 3);
  // Without a path this is npos, and the authority is then the whole rest. For "host:8443/v1" the
  // authority is "host:8443", the port 8443 and the final path "/v1/chat/completions".
  auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  if (authority.find('@') != std::string_view::npos)
    return fail("user names in the address are not supported");
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 host has colons of its own; only a colon after "]" starts
  // the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("no host in the address");
  auto portNumber = parsePort(port, ep.scheme == "https" ? 443 : 80);
  if (!portNumber) return std::unexpected(portNumber.error());
  ep.host = std::string(host);
  ep.port = *portNumber;
  ep.authority = std::string(authority);
  if (pathStart != std::string_view::npos) ep.path = std::string(rest.substr(pathStart));
  ep.path += "/chat/completions";
  return ep;
}

// The persona goes last, after the fixed rules, and is left out with its lead when empty.
std::string systemMessage(bool group, std::int64_t limit, std::string_view persona) {
  std::string out(group ? kGroupOpening : kPrivateOpening);
  out += kRulesFirst;
  out += rulesSecond(limit);
  if (!persona.empty()) {
    out += kPersonaLead;
    out += persona;
  }
  return out;
}

// Each part is written only when it has content. aiCompose makes sure that the brief or the
// reference does.
std::string userMessage(std::string_view brief, std::string_view reference,
                        const std::vector<std::string>& recent) {
  std::string out;
  if (!brief.empty()) {
    out += kBriefLead;
    out += brief;
    out += '\n';
  }
  if (!reference.empty()) {
    out += kReferenceLead;
    out += cutRunes(reference, AIWriter::kReferenceMax);
    out += '\n';
  }
  if (!recent.empty()) {
    out += kRecentLead;
    for (const auto& text : recent) {
      out += "- ";
      out += cutRunes(joinLines(text), AIWriter::kRecentMax);
      out += '\n';
    }
  }
  return out;
}

Json chatMessage(std::string_view role, std::string content) {
  Json message = Json::object();
  message["role"] = std::string(role);
  message["content"] = std::move(content);
  return message;
}

std::string requestBody(const std::string& model, std::string system, std::string user) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] =
      Json::array({chatMessage("system", std::move(system)), chatMessage("user", std::move(user))});
  body["temperature"] = 0.8;
  // The answer then arrives as a single JSON document, which readReply decodes in one go; a
  // streamed one would come as a series of events.
  body["stream"] = false;
  return dumpJson(body);
}

// Its body is at most AIWriter::kAnswerMax bytes.
using Reply = desktop::HttpAnswer;

// Whole seconds print as seconds, anything else as milliseconds: 90000 ms gives "90s", 1500 ms
// gives "1500ms".
std::string durationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Sends one POST and reads the answer: at most kAnswerMax bytes of its body, the
// whole exchange within `limit` of the clock.
Result<Reply> post(const Endpoint& ep, const std::string& key, std::string body, Clock& clock,
                   Duration limit, const std::stop_token& stop) {
  auto noAnswer = [&](std::string_view cause) {
    return failf("连接 AI 接口失败：Post \"{}\": {}", ep.url(), cause);
  };
  // A line break in the key would end the Authorization header early and start another one, so
  // such a key is refused before anything is sent. The message does not repeat the key.
  if (std::any_of(key.begin(), key.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return noAnswer("the key holds characters that cannot be sent in a header");

  auto answer =
      desktop::httpPost(desktop::HttpTarget{ep.scheme, ep.host, ep.port, ep.path},
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                        std::move(body), AIWriter::kAnswerMax, clock, limit, stop);
  if (!answer) {
    if (answer.error().code == desktop::kHttpTimedOut)
      return noAnswer(fmt::format("no answer within the time limit of {}", durationText(limit)));
    return noAnswer(answer.error().text);
  }
  return std::move(*answer);
}

// The service's own message when it gave one, else the start of the body.
std::string statusDetail(const std::string& body) {
  ChatAnswer answer;
  if (decodeJson(body, answer) && answer.error.is_object()) {
    auto message = answer.error.find("message");
    if (message != answer.error.end() && !message->is_null())
      return message->is_string() ? message->get<std::string>() : dumpJson(*message);
  }
  // Reached when the body is not the expected JSON, or its error is no object or has no message.
  // The bytes are made valid UTF-8 before being cut by characters.
  return std::string(trimSpace(cutRunes(toValidUtf8(body), AIWriter::kStatusDetailMax)));
}

// Only status 200 counts as success. It still fails when the body does not decode, holds no
// choices, or leaves nothing after cleaning; other statuses are mapped to an operator message by
// their number.
Result<std::string> readReply(const Reply& reply, std::size_t limit, const AITextCleaner& cleaner) {
  if (reply.status == 200) {
    ChatAnswer answer;
    if (decodeJson(reply.body, answer) && !answer.choices.empty()) {
      // Only the first choice is used, as the request asks for one text.
      std::string text = cleaner.cleanAIText(answer.choices.front().message.content, limit);
      if (text.empty()) return fail(std::string(kNothingWritten));
      return text;
    }
    return failf("AI 接口返回格式无法识别：{}",
                 cutRunes(toValidUtf8(reply.body), AIWriter::kFormatDetailMax));
  }
  std::string detail = statusDetail(reply.body);
  switch (reply.status) {
    case 401:
    case 403:
      return failf("AI 密钥无效或无权限（{}）：{}", reply.status, detail);
    case 402:
    case 429:
      return failf("AI 余额不足或请求太频繁（{}）：{}", reply.status, detail);
    case 404:
      return failf("接口地址或模型名不对（404）：{}", detail);
    default:
      return failf("AI 接口返回 {}：{}", reply.status, detail);
  }
}

// A service may quote the key back in its error message; it goes no further.
void hideKey(std::string& text, std::string_view key) {
  // An empty key would be found at every position, and the loop would insert stars without end.
  if (key.empty()) return;
  // The search resumes behind the three stars just written, so it ends even for a key that itself
  // consists of stars.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
}

// Repeats until a whole pass removes nothing, because quotes may be nested in any order: “"hi"”
// loses the curly pair in the first pass and the straight pair in the second. The marks are
// matched as strings since the curly ones take several bytes in UTF-8.
std::string_view trimQuotes(std::string_view s) {
  constexpr std::string_view kQuotes[] = {"\"", "“", "”"};
  for (bool more = true; more;) {
    more = false;
    for (auto q : kQuotes) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        more = true;
      }
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        more = true;
      }
    }
  }
  return s;
}

}  // namespace

AIPublic aiPublic(const AICfg& cfg) {
  AIPublic view;
  view.baseURL = cfg.baseURL;
  view.model = cfg.model;
  view.persona = cfg.persona;
  view.maxLen = cfg.maxLen;
  view.hasKey = !cfg.apiKey.empty();
  std::size_t runes = runeCount(cfg.apiKey);
  // cutRunes gives the part before the last 4 characters, and its size in bytes is where the tail
  // starts; for a key of 10 characters that is the first 6. A key of 4 or fewer gets no tail,
  // which would show all of it.
  if (runes > 4) view.keyTail = cfg.apiKey.substr(cutRunes(cfg.apiKey, runes - 4).size());
  return view;
}

AIPublic aiPublic(const Global& g) {
  AIPublic view = aiPublic(g.ai);
  if (g.aiKeyUnreadable) {
    view.keyUnreadable = true;
    view.keyNote = std::string(kAIKeyUnreadableNote);
  }
  return view;
}

// In the first pattern (?s) lets "." cross line breaks, and the lazy ".*?" stops at the nearest
// closing tag, so text between two blocks survives. In the second (?m) ties "^" and "$" to single
// lines: "## Title" becomes "Title", and a line "```json" is emptied.
AITextCleaner::AITextCleaner()
    : thinking_(std::make_unique<const re2::RE2>("(?s)<think>.*?</think>")),
      marks_(std::make_unique<const re2::RE2>(R"((?m)^#{1,6}\s+|\*\*|__|^\s*```\w*\s*$)")) {}

// Defined here because the header only declares re2::RE2, and unique_ptr needs the complete type
// to delete it.
AITextCleaner::~AITextCleaner() = default;

std::string AITextCleaner::cleanAIText(std::string_view text, std::size_t limit) const {
  std::string s = toValidUtf8(text);
  // Reasoning goes first, so that it neither hides the quotes around the real text nor uses up the
  // limit.
  re2::RE2::GlobalReplace(&s, *thinking_, "");
  re2::RE2::GlobalReplace(&s, *marks_, "");
  std::string out = fullWidthBrackets(trimQuotes(trimSpace(s)));
  // Removing quotes can bare white space that stood inside them, as in "\" hi \"", hence the
  // second trim. The cut comes last so that the limit applies to the text as sent.
  return std::string(cutRunes(trimSpace(out), limit));
}

std::vector<std::string> AIMemory::aiRecent(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = outputs_.find(key);
  if (it == outputs_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void AIMemory::aiRemember(std::string_view key, std::string text) {
  MutexLock lock(mu_);
  auto it = outputs_.find(key);
  if (it == outputs_.end())
    it = outputs_.emplace(std::string(key), std::deque<std::string>{}).first;
  it->second.push_back(std::move(text));
  while (it->second.size() > kKept) it->second.pop_front();
}

AIWriter::AIWriter(GlobalStore& store, Clock& clock, Options options)
    : store_(store), clock_(clock), options_(options) {}

Result<std::string> AIWriter::aiCompose(bool group, std::string_view brief,
                                        std::string_view reference,
                                        const std::vector<std::string>& recent) const {
  // A copy of the settings, so that the address, key and model of this request stay consistent
  // even if the operator saves new ones while it runs.
  const AICfg cfg = store_.getGlobal()->ai;
  if (cfg.baseURL.empty() || cfg.apiKey.empty() || cfg.model.empty())
    return fail(std::string(kNotConfigured));
  // Trimmed before the test, so a brief of nothing but blanks counts as missing. Either the brief
  // or the reference is enough on its own.
  brief = trimSpace(brief);
  reference = trimSpace(reference);
  if (brief.empty() && reference.empty()) return fail(std::string(kNoBrief));
  auto endpoint = parseEndpoint(cfg.baseURL);
  if (!endpoint) return failf("接口地址有误：{}", endpoint.error().text);

  std::string body = requestBody(cfg.model, systemMessage(group, cfg.maxLen, cfg.persona),
                                 userMessage(brief, reference, recent));
  auto reply =
      post(*endpoint, cfg.apiKey, std::move(body), clock_, options_.timeLimit, options_.stop);
  // Only a starting value; both branches below replace it.
  Result<std::string> text = std::unexpected(Error{});
  if (reply) {
    text = readReply(*reply, static_cast<std::size_t>(cfg.maxLen.value), cleaner_);
  } else {
    text = std::unexpected(std::move(reply.error()));
  }
  // Connection errors and service errors both pass this one point, so new failure paths should
  // assign to `text` rather than return early with service output. A successful text is not
  // searched for the key.
  if (!text) hideKey(text.error().text, cfg.apiKey);
  return text;
}

}  // namespace bw
