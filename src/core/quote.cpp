/*
 * Walks the text rune by rune, copying each one or writing an escape for it, so line breaks and
 * hidden characters show up in the message.
 */
#include "core/quote.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace bw {

namespace {

// Characters above the ASCII controls that print as nothing or as plain space.
bool isInvisible(char32_t r) {
  if (r >= 0x80 && r <= 0x9F) return true;
  // The ordinary space is exempt, so normal text stays readable.
  if (r != ' ' && isUnicodeSpace(r)) return true;
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Rune rune = decodeRune(text.substr(i));
    auto byte = static_cast<unsigned char>(text[i]);
    // A real U+FFFD in the text takes three bytes, so size 1 marks a byte that did not decode; it
    // is shown raw, such as \xff.
    if (rune.value == 0xFFFD && rune.size == 1 && byte >= 0x80) {
      out += fmt::format("\\x{:02x}", byte);
      i += 1;
      continue;
    }
    char32_t r = rune.value;
    i += rune.size;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (isInvisible(r)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      appendRune(out, r);
    }
  }
  out += '"';
  return out;
}

}  // namespace bw
