/*
 * Turns JSON text into a tree under size limits, and supplies the path tracking, key matching and
 * number reading that the codecs use to decode such a tree. Text is first made valid UTF-8, then
 * the library's parser sends events to a builder, which can refuse one and so stop the parse
 * before the rest is built. A refused text is then scanned again where needed, to turn the
 * stopping point into a line and column. In decoding, a context carries the current path and the
 * first error through the nested codec calls.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

// Objects with more keys than this find duplicates through a hash index instead
// of scanning their keys, so a body of many keys decodes in linear time.
constexpr std::size_t kIndexedKeys = 16;

// Builds a value from parser events. Keys keep their first position; a repeated
// key takes the last value, as the library's own builder does.
class ValueBuilder {
 public:
  // Holds the limits by reference, so they must outlive the builder.
  explicit ValueBuilder(const JsonLimits& limits) : limits_(limits) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each event returns false to stop the parser at once. A stop made here does not go through
  // parse_error, so parseJson has to ask the builder for the reason.
  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Open& top = open_.back();
    // The library's ordered object is a vector of pairs underneath. Working on that vector avoids
    // the object's own insertion, which scans all keys each time.
    auto& entries = static_cast<Json::object_t::Container&>(*top.value->get_ptr<Json::object_t*>());
    if (auto found = findKey(top, entries, name)) {
      slot_ = &entries[*found].second;
      key_ = &entries[*found].first;
      return true;
    }
    // Checked after the lookup, so a repeated key never counts: with a bound of 2, the keys a, b,
    // a pass and a, b, c are refused.
    if (entries.size() >= top.maxItems) return overLimit(top);
    if (top.index) {
      top.index->emplace(name, entries.size());
    } else if (entries.size() + 1 > kIndexedKeys) {
      // Built once, when the 17th distinct key arrives, from the 16 already stored; later keys are
      // added one by one.
      top.index.emplace();
      for (std::size_t i = 0; i < entries.size(); ++i) top.index->emplace(entries[i].first, i);
      top.index->emplace(name, entries.size());
    }
    // The name is moved only here, after the index has copied it. The pointers are taken
    // afterwards because growing the vector can move its entries.
    entries.emplace_back(std::move(name), Json());
    slot_ = &entries.back().second;
    key_ = &entries.back().first;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& e) {
    errorAt_ = position;
    error_ = e.what();
    // "[json.exception.parse_error.101] parse error at ...: syntax error ..."
    if (auto pos = error_.find("syntax error"); pos != std::string::npos) {
      // Drops the library's own position, since parseJson writes its own line and column in front.
      error_ = error_.substr(pos);
    } else if (auto end = error_.find("] "); error_.starts_with("[") && end != std::string::npos) {
      // Other messages, such as a number overflow, lose just the bracketed exception name.
      error_ = error_.substr(end + 2);
    }
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  // Why a limit other than the depth stopped the reading; "" when none did.
  const std::string& overLimit() const { return overLimit_; }
  std::size_t errorAt() const { return errorAt_; }
  const std::string& error() const { return error_; }
  Json take() { return std::move(root_); }

 private:
  // One container still being filled. The pointers into its parent stay valid because the parent
  // gets no new item until this one is closed and popped.
  struct Open {
    Json* value;
    std::optional<std::unordered_map<std::string, std::size_t>> index;
    std::size_t maxItems;
    const std::string* key;  // the key it is the value of; null in an array or at the top
  };

  static std::optional<std::size_t> findKey(const Open& top,
                                            const Json::object_t::Container& entries,
                                            const std::string& name) {
    // Once the index exists it alone is consulted, so it must hold every key of the object.
    if (top.index) {
      auto it = top.index->find(name);
      if (it == top.index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == name) return i;
    }
    return std::nullopt;
  }

  // Where the next value goes: the root, the end of the open array, or the slot
  // of the last key of the open object.
  // (Null when a limit refuses it.)
  Json* place(Json&& value) {
    // Containers count as well as what they hold, keys do not: [1,2] makes three values.
    if (++values_ > limits_.maxValues) {
      overLimit_ = fmt::format("more than {} values", limits_.maxValues);
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      if (items.size() >= top.maxItems) {
        overLimit(top);
        return nullptr;
      }
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    // The slot was set by the key event that comes before each value in an object. For a repeated
    // key it still holds the earlier value, which is overwritten.
    return slot_;
  }

  bool put(Json&& value) { return place(std::move(value)) != nullptr; }

  bool open(Json&& container) {
    // With a limit of 64, the 64th nested bracket opens and the 65th is refused.
    if (open_.size() >= limits_.maxDepth) {
      tooDeep_ = true;
      return false;
    }
    // Inside an array the last key read belongs to some other value, so it is not used; a list
    // directly within a list gets the general bound.
    const std::string* key = !open_.empty() && open_.back().value->is_object() ? key_ : nullptr;
    Json* placed = place(std::move(container));
    if (placed == nullptr) return false;
    open_.push_back(Open{placed, std::nullopt, itemsUnder(key), key});
    return true;
  }

  // How many items the container that is the value of `key` may hold.
  std::size_t itemsUnder(const std::string* key) const {
    if (key != nullptr) {
      // The first matching pair wins and replaces the general bound, even where it is the larger
      // of the two.
      for (const auto& [name, most] : limits_.itemsUnder) {
        if (keyMatchesFolded(name, *key)) return most;
      }
    }
    return limits_.maxItems;
  }

  bool overLimit(const Open& full) {
    overLimit_ = full.key != nullptr
                     ? fmt::format("more than {} items in \"{}\"", full.maxItems, *full.key)
                     : fmt::format("more than {} items in one list", full.maxItems);
    return false;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  Json root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  const std::string* key_ = nullptr;  // the last key read
  std::size_t values_ = 0;
  bool tooDeep_ = false;
  std::string overLimit_;
  std::size_t errorAt_ = 0;
  std::string error_;
};

// The byte offset of the bracket that opens one level more than the limit.
std::size_t offsetBeyondDepth(std::string_view text, std::size_t maxDepth) {
  // Parser events carry no position, so the text is scanned again. Brackets inside strings are
  // skipped, and a backslash skips the next byte so that an escaped quote does not end the string.
  // The result is 1-based: for [[1]] with a limit of 1 it is 2.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Line and column of a 1-based byte offset, for the operator.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseJson(text, JsonLimits{}); }

Result<Json> parseJson(std::string_view text, const JsonLimits& limits) {
  // Every offset below refers to this cleaned copy, so the scans must run on it and not on the
  // text passed in.
  std::string clean = toValidUtf8(text);
  ValueBuilder builder(limits);
  if (Json::sax_parse(clean, &builder)) {
    // The library's reader takes a NUL byte for the end of the text. Inside a
    // value it is already an error, so one found now lies after the value.
    if (auto nul = clean.find('\0'); nul != std::string::npos) {
      auto [line, column] = lineAndColumn(clean, nul + 1);
      return failf(
          "invalid JSON at line {}, column {}: syntax error: unexpected NUL byte after the value",
          line, column);
    }
    return builder.take();
  }
  // Depth and the other limits come first because they leave the builder's syntax error empty.
  if (builder.tooDeep()) {
    auto [line, column] = lineAndColumn(clean, offsetBeyondDepth(clean, limits.maxDepth));
    return failf("invalid JSON at line {}, column {}: nested deeper than {} levels", line, column,
                 limits.maxDepth);
  }
  if (!builder.overLimit().empty()) return failf("JSON refused: {}", builder.overLimit());
  auto [line, column] = lineAndColumn(clean, builder.errorAt());
  return failf("invalid JSON at line {}, column {}: {}", line, column, builder.error());
}

std::string dumpJson(const Json& value, int indent) {
  // Text outside ASCII is written as it is. The replace handler matters because the library's
  // default one throws on invalid UTF-8.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void DecodeContext::push(std::string_view key) {
  // Remembers the path's length so that pop can cut it back; each push needs exactly one pop. From
  // "users", pushIndex(2) and push("name") give "users[2].name", and two pops restore "users".
  marks_.push_back(path_.size());
  if (!path_.empty()) path_ += '.';
  path_ += key;
}

void DecodeContext::pushIndex(std::size_t index) {
  marks_.push_back(path_.size());
  path_ += fmt::format("[{}]", index);
}

void DecodeContext::pop() {
  path_.resize(marks_.back());
  marks_.pop_back();
}

std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      // A number written as 2.0 is also stored as floating point, so it is reported as a fraction.
      return "a fraction";
    default:
      return "a number";
  }
}

void DecodeContext::typeError(const Json& got, std::string_view want) {
  // The first error is kept and later ones are dropped, so decoding can go on through the other
  // fields.
  if (error_) return;
  if (path_.empty()) {
    error_ = Error{fmt::format("expected {}, got {}", want, jsonKindName(got))};
  } else {
    error_ = Error{fmt::format("{}: expected {}, got {}", path_, want, jsonKindName(got))};
  }
}

void DecodeContext::valueError(std::string_view detail) {
  if (error_) return;
  error_ = Error{path_.empty() ? std::string(detail) : fmt::format("{}: {}", path_, detail)};
}

Result<void> DecodeContext::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

bool keyMatchesExactly(std::string_view a, std::string_view b) { return a == b; }

bool keyMatchesFolded(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

namespace {

bool isBlankOrNull(std::string_view text) { return text.empty() || text == "null"; }

}  // namespace

std::optional<std::int64_t> parseIdText(std::string_view text) {
  if (isBlankOrNull(text)) return 0;
  // from_chars accepts no leading plus sign, so one is removed; a plus sign alone is not a number.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a", "1.5" and " 12" give nullopt, as does a number beyond
  // 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseFlexText(std::string_view text) {
  if (isBlankOrNull(text)) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which are refused here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // Cuts toward zero: "12.9" gives 12, "-12.9" gives -12 and "1e3" gives 1000.
  value = std::trunc(value);
  // As a double this constant rounds up to 2^63, one more than the largest int64. Values at or
  // beyond it are clamped before the cast, which would be undefined for them.
  constexpr double kMax = 9223372036854775807.0;
  if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace bw
