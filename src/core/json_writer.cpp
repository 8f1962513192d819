/*
 * Turns a series of calls into JSON text appended to the caller's string. Values and keys first
 * pass through separate(), which works from two flags: afterValue_ asks for a comma, and afterKey_
 * cancels it for the value that belongs to a key. Opening a container clears afterValue_ and
 * raises depth_; closing one lowers depth_ and sets the flag again for the next sibling. The
 * caller has to pair begin and end calls and follow a key with its value, because commas and line
 * breaks come from this state alone.
 */
#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_html_escape.hpp"

namespace bw {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0.
// Overlong forms, surrogates and code points past U+10FFFF are not well formed.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    // Past the end this reads as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text yields length 0.
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char lead = at(0);
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char second = at(1);
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                   : continuation(second);
    return ok && continuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char second = at(1);
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                   : continuation(second);
    return ok && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// plainJsonByte as a table: bit 0 without the page's escapes, bit 1 with them.
constexpr std::array<std::uint8_t, 128> kPlainAscii = [] {
  std::array<std::uint8_t, 128> plain{};
  for (unsigned char c = 0; c < 0x80; ++c) {
    // For example 'a' gets 3, '<' gets 1 and '"' gets 0, so quoted() needs one lookup and a mask
    // per byte.
    plain[c] = (plainJsonByte(c, false) ? 1 : 0) | (plainJsonByte(c, true) ? 2 : 0);
  }
  return plain;
}();

}  // namespace

// Expects finished JSON, where these three characters can occur only inside strings, so replacing
// them throughout leaves the structure intact.
void appendHtmlEscapedJson(std::string& out, std::string_view json) {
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
}

void JsonWriter::separate() {
  // key() already wrote the comma and started the line, and left afterValue_ set, so the key after
  // this value gets its comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (afterValue_) out_ += ',';
  afterValue_ = true;
  if (indent_ >= 0 && depth_ > 0) newLine();
}

void JsonWriter::newLine() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  // The longest 64-bit value, sign included, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, end);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
  separate();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, end);
}

void JsonWriter::number(double v) {
  separate();
  // The library's shortest round-trip form ("1.0", "1e+100", null for NaN).
  out_ += dumpJson(Json(v));
}

void JsonWriter::string(std::string_view v) {
  separate();
  quoted(v);
}

void JsonWriter::value(const Json& v) {
  separate();
  std::string text = dumpJson(v, indent_);
  if (indent_ >= 0 && depth_ > 0) {
    // Line breaks inside strings are escaped, so every one here starts a line.
    std::string indented;
    // dumpJson indents as if the value stood at the top level, so its later lines are shifted by
    // the current depth. At depth 2 with an indent of 2, each gets 4 more blanks.
    const std::string margin(static_cast<std::size_t>(depth_) * std::size_t(indent_), ' ');
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += margin;
    }
    text = std::move(indented);
  }
  if (html_) {
    appendHtmlEscapedJson(out_, text);
  } else {
    out_ += text;
  }
}

void JsonWriter::written(std::string_view json) {
  separate();
  out_ += json;
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  afterValue_ = false;
  ++depth_;
}

void JsonWriter::key(std::string_view k) {
  separate();
  quoted(k);
  out_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::plainKey(std::string_view k) {
  separate();
  out_ += '"';
  out_ += k;
  out_ += indent_ >= 0 ? "\": " : "\":";
  afterKey_ = true;
}

void JsonWriter::endObject() {
  // Lowered before newLine(), so the bracket lines up with the line that opened the container.
  --depth_;
  // An empty container stays "{}" on its line.
  if (indent_ >= 0 && afterValue_) newLine();
  out_ += '}';
  afterValue_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  afterValue_ = false;
  ++depth_;
}

void JsonWriter::endArray() {
  --depth_;
  if (indent_ >= 0 && afterValue_) newLine();
  out_ += ']';
  afterValue_ = true;
}

// Copies stretches that need no escape in one append and breaks them only at an escaped byte. For
// a"b the quote at index 1 flushes "a", the escape follows, plain becomes 2, and the final append
// adds "b".
void JsonWriter::quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out_.size();
  out_ += '"';
  std::size_t plain = 0;  // start of the run not copied yet
  const std::uint8_t plainBit = html_ ? 2 : 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && (kPlainAscii[c] & plainBit) != 0) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = sequenceLength(text, i);
      if (n == 0) {
        // Rare: let the library replace what is not UTF-8, exactly as dumpJson does.
        out_.resize(start);
        std::string whole = dumpJson(Json(std::string(text)));
        if (html_) {
          appendHtmlEscapedJson(out_, whole);
        } else {
          out_ += whole;
        }
        return;
      }
      // A well-formed sequence stays in the current run and is copied unchanged.
      i += n;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '<':
        escape = html_ ? "\\u003c" : nullptr;
        break;
      case '>':
        escape = html_ ? "\\u003e" : nullptr;
        break;
      case '&':
        escape = html_ ? "\\u0026" : nullptr;
        break;
      default:
        break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    out_.append(text.data() + plain, i - plain);
    if (escape != nullptr) {
      out_ += escape;
    } else {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(code, sizeof code);
    }
    plain = ++i;
  }
  out_.append(text.data() + plain, text.size() - plain);
  out_ += '"';
}

}  // namespace bw
