// How every API handler reads its JSON request and writes its JSON answer.
// Answers: Content-Type "application/json; charset=utf-8", the value as compact
// JSON with "<", ">" and "&" inside strings written as \u003c, \u003e, \u0026,
// and one final newline. Every error answer is {"error": text}.
// Stateless; safe on any thread.
//
// respond() and decodeBody() are templates over the record codecs: the .cpp that
// calls them includes core/json_record.hpp (and the record's own header).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "web/http.hpp"

namespace bw::web {

// The body limit of JSON routes.
inline constexpr std::size_t kMaxJsonBody = 1 << 20;
// The body limit of POST /api/restore.
inline constexpr std::size_t kMaxRestoreBody = 20 << 20;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Writes compact JSON text as the answer (escaping and newline as above).
void respondJsonText(Response& res, int status, std::string_view json);
// Makes `body`, already escaped, the answer, adding the final newline.
void respondEscapedJson(Response& res, int status, std::string body);

// Makes what `write(JsonWriter&)` writes the answer, escaped as above, for an
// answer put together from several values. The text goes into the room that
// `res.body` already has (the server hands in a kept buffer), else into a new
// buffer that most answers fit.
template <class Write>
void respondWith(Response& res, int status, Write&& write) {
  std::string body = std::move(res.body);
  body.clear();
  if (body.capacity() < 4096) body.reserve(4096);
  JsonWriter out(body, /*escapeHtml=*/true);
  write(out);
  respondEscapedJson(res, status, std::move(body));
}

// Writes the value straight into the answer's body, escaped as above.
template <class T>
void respond(Response& res, int status, const T& value) {
  respondWith(res, status, [&value](JsonWriter& out) { writeJson(out, value); });
}

// 200 with {"ok":true}, the answer of a route that has nothing else to say.
void respondOk(Response& res);

// {"error": message}
void respondErr(Response& res, int status, std::string_view message);

// "<", ">" and "&" written as \u003c, \u003e and \u0026. In JSON text these
// characters can only stand inside strings, so the meaning does not change.
std::string escapeHtmlInJson(std::string_view json);

// Reads the whole body, at most `limit` bytes; an empty body reads as "{}".
// Any failure, a body over the limit included, is "请求体过大".
[[nodiscard]] Result<std::string> readBody(Request& req, std::size_t limit = kMaxJsonBody);

// Reads the body (1 MiB at most) and decodes it as JSON into `target`: keys
// without regard to case, unknown keys ignored, a value of the wrong kind an
// error. On failure it has answered 400 ("请求体过大" or "JSON 格式错误") and
// returns false; the handler then simply returns.
template <class T>
[[nodiscard]] bool decodeBody(Request& req, Response& res, T& target) {
  auto body = readBody(req);
  if (!body) {
    respondErr(res, 400, body.error().text);
    return false;
  }
  if (!decodeJson(*body, target)) {
    respondErr(res, 400, "JSON 格式错误");
    return false;
  }
  return true;
}

}  // namespace bw::web
