#include "web/answer.hpp"

#include <nlohmann/json.hpp>

namespace bw::web {

std::string escapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void respondJsonText(Response& res, int status, std::string_view json) {
  respondEscapedJson(res, status, escapeHtmlInJson(json));
}

void respondEscapedJson(Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", std::string(kJsonType));
  res.source.reset();
  res.sourceLength.reset();
  res.body = std::move(body);
  res.body += '\n';
}

void respondErr(Response& res, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  respondJsonText(res, status, dumpJson(body));
}

void respondErr(Response& res, int status, const Error& error) {
  respondErr(res, error.status != 0 ? error.status : status, error.text);
}

Result<std::string> readBody(Request& req, std::size_t limit) {
  auto body = req.readBody(limit);
  if (!body) return fail("请求体过大");
  if (body->empty()) return std::string("{}");
  return std::move(*body);
}

}  // namespace bw::web
