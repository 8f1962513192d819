/*
 * Checks that a content type is derived from the leading bytes of the data alone, with no file
 * name involved. One table pairs samples with the exact type string expected, including the
 * charset for text; empty data counts as text, and unknown binary data as
 * application/octet-stream. A second test fixes how far into the data the check looks.
 */
#include "actions/mime_sniff.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

// Takes ints because values above 127 would be a narrowing error in a list of signed char; the
// cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(MimeSniff, RecognisesCommonFiles) {
  struct Case {
    // Samples with zero bytes pass their length, since a plain literal would end at the first
    // zero. The video/mp4 sample is split into two literals because "\x18f" would read the f as
    // another hex digit.
    std::string data;
    std::string_view type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, 世界\n", "text/plain; charset=utf-8"},
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>text", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84, 'w', 'e', 'b',
              'm'}),
       "video/webm"},
      {std::string("MThd\0\0\0\x06\0\x01", 10), "audio/midi"},
      {"ID3\x04", "audio/mpeg"},
      {"PK\x03\x04zip", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03binary", 9), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}

TEST(MimeSniff, LooksOnlyAtTheFirst512Bytes) {
  std::string text(600, 'a');
  // Position 550 lies past the limit. Were it looked at, this control byte would make the data
  // binary, like the last row above.
  text[550] = '\x01';
  EXPECT_EQ(sniffContentType(text), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace bw
