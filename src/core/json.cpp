#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace bw {

Result<Json> parseJson(std::string_view text) {
  std::string clean = toValidUtf8(text);
  try {
    return Json::parse(clean);
  } catch (const Json::parse_error& e) {
    // Turn the byte offset into line and column for the operator.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < e.byte && i < clean.size(); ++i) {
      if (clean[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    if (auto pos = what.find("syntax error"); pos != std::string::npos) what = what.substr(pos);
    return failf("invalid JSON at line {}, column {}: {}", line, column, what);
  }
}

std::string dumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void DecodeContext::push(std::string_view key) {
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
      return "a fraction";
    default:
      return "a number";
  }
}

void DecodeContext::typeError(const Json& got, std::string_view want) {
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
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseFlexText(std::string_view text) {
  if (isBlankOrNull(text)) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  value = std::trunc(value);
  constexpr double kMax = 9223372036854775807.0;
  if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace bw
