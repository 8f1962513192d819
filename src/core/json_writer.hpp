// Compact JSON text written straight into a string, without a document tree:
// the panel's answers and events are written this way from the records' field
// tables (Codec<T>::emit in json_record.hpp). The text is byte for byte what
// dumpJson gives for the same value: invalid UTF-8 in strings as U+FFFD,
// control characters as \b \f \n \r \t or \u00XX, nothing else escaped. With
// `escapeHtml`, "<", ">" and "&" inside strings are written as \u003c, \u003e
// and \u0026, so the text can stand in a page. With an `indent` of 0 or more
// the text is the indented form dumpJson(value, indent) gives (each member and
// element on a line of its own, `indent` blanks per level, ": " after keys),
// as the data files are written. Not thread-safe.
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
  explicit JsonWriter(std::string& out, bool escapeHtml = false, int indent = -1)
      : out_(out), html_(escapeHtml), indent_(indent) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // A value held as a tree, for the few answers that build one.
  void value(const Json& v);
  // A value already written as JSON text by a writer that escapes and indents
  // as this one, put in as it is.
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
  // Writes the comma that goes before a value or key, when one does, and
  // starts its line when indenting.
  void separate();
  void newLine();
  void quoted(std::string_view text);

  std::string& out_;
  const bool html_;
  const int indent_;  // below 0: compact
  int depth_ = 0;     // containers open
  // Whether the next value or key follows another one at the same level.
  bool afterValue_ = false;
  bool afterKey_ = false;  // the next value is that of the key just written
};

}  // namespace bw
