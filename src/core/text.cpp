/*
 * Walks UTF-8 by code point with decodeRune() as the one decoder: counting, cutting, trimming,
 * repair and folding step forward by the size it returns. A byte that cannot be decoded has size
 * 1, so these loops always advance. The bracket, line and ASCII helpers work on single bytes,
 * which cannot split a character because bytes below 0x80 do not occur inside a multibyte
 * sequence.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include "core/case_folding_table.hpp"

namespace bw {

Rune decodeRune(std::string_view s) {
  // Size 1 tells this from a real U+FFFD in the text, which decodes with size 3.
  constexpr Rune kInvalid{0xFFFD, 1};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t rune;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 only values past
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < len) return kInvalid;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kInvalid;
    // The bytes E4 B8 AD give 0x4, then 0x138, then 0x4E2D.
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // Refuses what the lead byte alone lets through: overlong forms, such as E0 80 80 for 0, and
  // surrogates, such as ED A0 80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, len};
}

// REQUIRES: `r` is a code point up to 0x10FFFF and no surrogate; nothing here checks it.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s.substr(i)).size) ++n;
  return n;
}

// The result is a view into `s`, valid only as long as that text.
std::string_view cutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += decodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // `first` at s.size() means only space so far. `last` moves past each non-space rune, so inner
  // spaces stay: " a b " ends with 1 and 4.
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!isUnicodeSpace(r.value)) {
      if (first == s.size()) first = i;
      last = i + r.size;
    }
    i += r.size;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  // Each invalid byte becomes three, so the result can outgrow this.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.value == 0xFFFD && r.size == 1) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string fullWidthBrackets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '[') {
      out += "【";
    } else if (c == ']') {
      out += "】";
    } else {
      out += c;
    }
  }
  return out;
}

std::string joinLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips the "\r" of a pair and lets its "\n" become the blank; "\r\r\n" gives two blanks.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i] == '\n' || s[i] == '\r' ? ' ' : s[i];
  }
  return out;
}

char32_t foldRune(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune;
  const auto runs = detail::caseFoldRuns();
  // Finds the first run that starts after `rune`; the one before it is the only candidate.
  // REQUIRES: the runs are sorted by `first`.
  auto after =
      std::upper_bound(runs.begin(), runs.end(), rune,
                       [](char32_t r, const detail::CaseFoldRun& run) { return r < run.first; });
  if (after == runs.begin()) return rune;
  const detail::CaseFoldRun& run = *(after - 1);
  const char32_t offset = rune - run.first;
  // A run covers every stride-th code point. With first 0x100, stride 2 and count 3, these are
  // 0x100, 0x102 and 0x104; 0x101 and 0x106 are returned unchanged.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return rune;
  return static_cast<char32_t>(static_cast<std::int32_t>(rune) + run.delta);
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.size == 1) {
      out += s[i];  // not UTF-8: kept, so it matches only itself
    } else {
      appendRune(out, foldRune(r.value));
    }
    i += r.size;
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside A-Z must match exactly, so "Ç" and "ç" differ here though foldCase() makes them
// equal.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace bw
