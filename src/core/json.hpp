// JSON values and text. `Json` keeps object keys in insertion order, so records
// encode in the order of their field tables. Only json_fwd is included here; code
// that builds or reads values includes <nlohmann/json.hpp> or json_record.hpp.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace bw {

using Json = nlohmann::ordered_json;

// Parses JSON text. Invalid UTF-8 inside the text is replaced by U+FFFD first, so
// only real syntax errors fail ("invalid JSON at line L, column C: ..."); anything
// but white space after the value is one, a NUL byte included.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// Deeper nesting than any document of this program has. Copying, encoding and
// destroying a value recurse once per level, so an unlimited depth lets a small
// hostile body overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Bounds on what one text may hold, checked while it is read, so that the value
// of a refused text is never built whole. A text within them is built in memory
// a small multiple of the values' count.
struct JsonLimits {
  std::size_t maxDepth = kMaxJsonDepth;
  // Values in the whole text: every number, text, null, boolean, list and object.
  std::size_t maxValues = std::numeric_limits<std::size_t>::max();
  // Items of one list, members of one object.
  std::size_t maxItems = std::numeric_limits<std::size_t>::max();
  // Tighter bounds for the list or object under a key (matched without regard
  // to case, as decoding matches keys): pairs of key and most items.
  std::span<const std::pair<std::string_view, std::size_t>> itemsUnder{};
};

// As parseJson above, within `limits`: beyond them the error is "invalid JSON at
// line L, column C: nested deeper than N levels" or "JSON refused: more than N
// values" (or "... items in "<key>"", "... items in one list").
[[nodiscard]] Result<Json> parseJson(std::string_view text, const JsonLimits& limits);

// Encodes a value; indent < 0 gives the compact form. Invalid UTF-8 in strings is
// written as U+FFFD. No line break is added after the last bracket.
std::string dumpJson(const Json& value, int indent = -1);

// Encodes a record or value type that has a Codec (json_record.hpp) into JSON text.
template <class T>
std::string encodeJson(const T& value, int indent = -1);

class JsonWriter;
// Writes such a value as compact text (json_writer.hpp), without building a tree.
template <class T>
void writeJson(JsonWriter& out, const T& value);

// Decodes JSON text into `out` leniently: keys match without regard to case,
// unknown keys are ignored, missing keys keep what `out` holds. A syntax error or a
// value of the wrong kind is an error; `out` may then be partly filled.
template <class T>
[[nodiscard]] Result<void> decodeJson(std::string_view text, T& out);

}  // namespace bw
