/*
 * Builds JSON answers and reads request bodies. The answer helpers all end in respondEscapedJson,
 * which sets status, type and body but escapes nothing, so escaping must happen before it.
 */
#include "web/answer.hpp"

#include "core/json_html_escape.hpp"

namespace bw::web {

std::string escapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  appendHtmlEscapedJson(out, json);
  return out;
}

void respondJsonText(Response& res, int status, std::string_view json) {
  respondEscapedJson(res, status, escapeHtmlInJson(json));
}

void respondEscapedJson(Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", std::string(kJsonType));
  // Clears a source and length set earlier, leaving `body` as the answer's content.
  res.source.reset();
  res.sourceLength.reset();
  res.body = std::move(body);
  res.body += '\n';
}

void respondOk(Response& res) { respondJsonText(res, 200, R"({"ok":true})"); }

void respondErr(Response& res, int status, std::string_view message) {
  std::string body;
  // The writer escapes while writing, so the result goes straight to respondEscapedJson.
  JsonWriter out(body, /*escapeHtml=*/true);
  out.beginObject();
  out.key("error");
  out.string(message);
  out.endObject();
  respondEscapedJson(res, status, std::move(body));
}

Result<std::string> readBody(Request& req, std::size_t limit) {
  auto body = req.readBody(limit);
  if (!body) return fail("请求体过大");
  if (body->empty()) return std::string("{}");
  return std::move(*body);
}

}  // namespace bw::web
