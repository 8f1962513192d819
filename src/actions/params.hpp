// Parameters of an action call: names in the style of OneBot 11 ("group_id",
// "user_id", "message", ...) mapped to loosely typed values, read leniently:
//   numberParam  an integer, an ID or a double (fraction dropped); else 0
//                (texts are not parsed);
//   textParam    only a text; else "";
//   boolParam    only a boolean; else false.
// A missing parameter reads like one of another kind. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/numbers.hpp"
#include "wa/jid.hpp"

namespace bw {

// A JSON value handed on as its text (for example a frame's message id, which is
// a JSON string).
struct RawJson {
  std::string text;
};

using Param = std::variant<std::monostate, bool, int, std::int64_t, double, ID, std::string,
                           RawJson, wa::Jid>;
using Params = std::map<std::string, Param, std::less<>>;

std::int64_t numberParam(const Params& params, std::string_view key);
std::string textParam(const Params& params, std::string_view key);
bool boolParam(const Params& params, std::string_view key);

}  // namespace bw
