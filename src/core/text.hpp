// UTF-8 text helpers. Lengths and cuts count code points; an invalid byte counts
// as one code point of its own. Trimming follows Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// Decodes the code point at the start of `s` (non-empty). Returns its value and
// length in bytes; an invalid sequence gives U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t rune);

std::size_t runeCount(std::string_view s);

// The first `n` code points of `s` (all of it when shorter).
std::string_view cutRunes(std::string_view s, std::size_t n);

bool isUnicodeSpace(char32_t rune);
std::string_view trimSpace(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// `s` with "[" and "]" written as "【" and "】": text from outside (a member's
// nickname, an AI answer) put into a message can then never carry a CQ code.
std::string fullWidthBrackets(std::string_view s);

// `s` on one line: every line break ("\r\n", "\n" or "\r") becomes one blank.
std::string joinLines(std::string_view s);

// The Unicode simple case folding of a code point (CaseFolding.txt, statuses
// C and S): "Ç" and "ç" both give "ç", "Σ", "σ" and "ς" give "σ". Itself when
// it has none.
char32_t foldRune(char32_t rune);
// `s` with every code point folded (invalid bytes kept as they are), so that
// texts which differ only in letter case, in any script, fold alike.
std::string foldCase(std::string_view s);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWithFoldAscii(std::string_view s, std::string_view prefix);

}  // namespace bw
