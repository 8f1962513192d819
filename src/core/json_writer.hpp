// Compact JSON text written straight into a string, without a document tree:
// the panel's answers and events are written this way from the records' field
// tables (Codec<T>::emit in json_record.hpp). The text is byte for byte what
// dumpJson gives for the same value: invalid UTF-8 in strings as U+FFFD,
// control characters as \b \f \n \r \t or \u00XX, nothing else escaped. With
// `escapeHtml`, "<", ">" and "&" inside strings are written as \u003c, \u003e
// and \u0026, so the text can stand in a page. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace bw {

// Whether an ASCII byte goes into a JSON string as it is: not a control
// character, '"' or '\\', nor, with `escapeHtml`, '<', '>' or '&'.
constexpr bool plainJsonByte(unsigned char c, bool escapeHtml) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !escapeHtml || (c != '<' && c != '>' && c != '&');
}

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool escapeHtml = false) : out_(out), html_(escapeHtml) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // A value held as a tree, for the few answers that build one.
  void value(const Json& v);
  // A value already written as JSON text by a writer that escapes as this one.
  void written(std::string_view json);
  bool escapesHtml() const { return html_; }

  void beginObject();
  // The key of the next value inside an object.
  void key(std::string_view k);
  // The same for a key that needs no escaping (a field table's own name).
  // REQUIRES: every byte of `k` is a plainJsonByte(c, true).
  void plainKey(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

 private:
  // Writes the comma that goes before a value or key, when one does.
  void separate();
  void quoted(std::string_view text);

  std::string& out_;
  const bool html_;
  // Whether the next value or key follows another one at the same level.
  bool afterValue_ = false;
};

}  // namespace bw
