/*
 * Guesses a content type by running tests over the start of the data in a fixed order and
 * returning the first that matches. Markup comes first, then signatures with a byte mask, then the
 * hand-written checks for MP4, WebM and MP3, then fonts and archives. Data that matches none of
 * them is split into text and binary by looking for control bytes. The order carries meaning,
 * because some later tests would also accept data that an earlier one identifies better.
 */
#include "actions/mime_sniff.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace bw {

namespace {

using Bytes = std::string_view;

// Bytes are compared as unsigned, since a plain char may be signed and 0xFF would then read as -1.
// There is no bounds check here; callers test the size first.
unsigned char at(Bytes d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

// White space as the standard defines it for sniffing.
bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A byte pattern with a mask; leading white space may be skipped.
struct Masked {
  // The pattern and the mask must have the same length, and the pattern must be zero wherever the
  // mask is zero, because the data is masked before it is compared.
  std::string_view pattern;
  std::string_view mask;
  bool skipWs;
  std::string_view type;
};

bool matchMasked(Bytes d, const Masked& m) {
  std::size_t start = 0;
  if (m.skipWs) {
    while (start < d.size() && isWs(at(d, start))) ++start;
  }
  // `start` never passes the end of the data, so this unsigned subtraction cannot wrap.
  if (d.size() - start < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    auto masked =
        static_cast<unsigned char>(at(d, start + i) & static_cast<unsigned char>(m.mask[i]));
    if (masked != static_cast<unsigned char>(m.pattern[i])) return false;
  }
  return true;
}

// "<TAG" followed by a blank or ">", without regard to ASCII case, after white space.
bool matchHtmlTag(Bytes d, std::string_view tag) {
  std::size_t i = 0;
  while (i < d.size() && isWs(at(d, i))) ++i;
  // The extra byte is the one that must follow the tag, so data ending right after "<html" does
  // not match.
  if (d.size() - i < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = at(d, i + k);
    // Only the data is raised to upper case; a tag passed in has to be upper case already.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  // Without this check the short tags would match longer words: "<B" would accept "<base>", whose
  // next byte is "a".
  unsigned char end = at(d, i + tag.size());
  return end == ' ' || end == '>';
}

bool startsWith(Bytes d, std::string_view prefix) { return d.substr(0, prefix.size()) == prefix; }

// An ISO base media file (mp4): an "ftyp" box whose brands include "mp4".
bool isMp4(Bytes d) {
  if (d.size() < 12) return false;
  // The box size is stored with its highest byte first: 00 00 00 18 gives 24.
  std::uint32_t boxSize = (std::uint32_t(at(d, 0)) << 24) | (std::uint32_t(at(d, 1)) << 16) |
                          (std::uint32_t(at(d, 2)) << 8) | std::uint32_t(at(d, 3));
  // The whole box must lie within the bytes at hand. A size of 0 gets past this line, but the loop
  // then has nothing to visit and the answer is false.
  if (boxSize % 4 != 0 || d.size() < boxSize || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each: a box of 24 bytes is read at offsets 8, 16 and 20. Comparing three
  // bytes lets both "mp41" and "mp42" count.
  for (std::size_t i = 8; i + 3 <= boxSize && i + 3 <= d.size(); i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML file whose DocType is "webm".
bool isWebm(Bytes d) {
  if (!startsWith(d, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t i = 4; i + 6 <= d.size() && i < 38; ++i) {
    // The name may start up to four bytes after the two-byte element ID, which leaves room for its
    // length field: in 42 82 84 "webm" it is found at 1. When it is absent, find() returns npos,
    // which is far above 4.
    if (d.substr(i, 2) == "\x42\x82" && d.substr(i + 2).find("webm") <= 4) return true;
  }
  return false;
}

// An MP3 frame header without ID3 tag.
bool isMp3WithoutId3(Bytes d) {
  if (d.size() < 4 || at(d, 0) != 0xFF || (at(d, 1) & 0xE0) != 0xE0) return false;
  int layer = (at(d, 1) & 0x06) >> 1;
  int bitrate = (at(d, 2) & 0xF0) >> 4;
  int sample = (at(d, 2) & 0x0C) >> 2;
  // These field values are reserved, invalid or without a stated bit rate, and refusing them cuts
  // down chance matches. FF FB 90 00 gives layer 1, bitrate 9 and sample 0, and passes.
  return layer != 0 && bitrate != 15 && bitrate != 0 && sample != 3;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur in
// ordinary text.
bool looksBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::optional<std::string_view> sniffMarkup(Bytes d) {
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHtmlTags) {
    if (matchHtmlTag(d, tag)) return "text/html; charset=utf-8";
  }
  // The type field stays empty because only the match is used here; the returned text is given
  // directly.
  if (matchMasked(d, {"<?xml", "\xFF\xFF\xFF\xFF\xFF", true, ""})) return "text/xml; charset=utf-8";
  return std::nullopt;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  Bytes d = data.substr(0, 512);
  if (auto markup = sniffMarkup(d)) return std::string(*markup);

  // Patterns containing zero bytes are given an explicit length, since a view made from a bare
  // literal would end at the first zero. In the RIFF and FORM entries the zero mask bytes skip the
  // four size bytes, so any chunk length matches.
  static const Masked kSignatures[] = {
      {"%PDF-", "\xFF\xFF\xFF\xFF\xFF", false, "application/pdf"},
      {"%!PS-Adobe-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
       "application/postscript"},
      {std::string_view("\xFE\xFF\x00\x00", 2), "\xFF\xFF", false, "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE\x00\x00", 2), "\xFF\xFF", false, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "\xFF\xFF\xFF", false, "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
      {"BM", "\xFF\xFF", false, "image/bmp"},
      {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
      {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
      {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), false,
       "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/png"},
      {"\xFF\xD8\xFF", "\xFF\xFF\xFF", false, "image/jpeg"},
      {std::string_view("FORM\x00\x00\x00\x00"
                        "AIFF",
                        12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false,
       "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
       "audio/midi"},
      {std::string_view("RIFF\x00\x00\x00\x00"
                        "AVI ",
                        12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false,
       "video/avi"},
      {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false,
       "audio/wave"},
  };
  for (const auto& s : kSignatures) {
    if (matchMasked(d, s)) return std::string(s.type);
  }
  // The byte-order marks above must be tried before the MP3 check: UTF-16 text starting FF FE 41
  // 00 would also pass as a frame header, with layer 3, bitrate 4 and sample 0.
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";
  if (isMp3WithoutId3(d)) return "audio/mpeg";

  // The first entry ignores 34 bytes and tests only the "LP" after them, so it needs at least 36
  // bytes of data.
  static const Masked kArchives[] = {
      {std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
                        36),
       std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
                        36),
       false, "application/vnd.ms-fontobject"},
      {std::string_view("\x00\x01\x00\x00", 4), "\xFF\xFF\xFF\xFF", false, "font/ttf"},
      {"OTTO", "\xFF\xFF\xFF\xFF", false, "font/otf"},
      {"ttcf", "\xFF\xFF\xFF\xFF", false, "font/collection"},
      {"wOFF", "\xFF\xFF\xFF\xFF", false, "font/woff"},
      {"wOF2", "\xFF\xFF\xFF\xFF", false, "font/woff2"},
      {"\x1F\x8B\x08", "\xFF\xFF\xFF", false, "application/x-gzip"},
      {"PK\x03\x04", "\xFF\xFF\xFF\xFF", false, "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
       "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
       "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "\xFF\xFF\xFF\xFF", false, "application/wasm"},
  };
  for (const auto& s : kArchives) {
    if (matchMasked(d, s)) return std::string(s.type);
  }
  // A single control byte is enough to call the data binary. Empty data skips the loop and is
  // reported as plain text.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (looksBinary(at(d, i))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace bw
