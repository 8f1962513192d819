#include "setup/payload_layout.hpp"

#include <charconv>

namespace bw::setup {
namespace {

// from_chars alone would stop quietly at the first non-digit, so the characters are checked
// beforehand.
bool readSize(std::string_view digits, std::uint64_t& size) {
  if (digits.size() != 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  return std::from_chars(digits.data(), digits.data() + digits.size(), size).ec == std::errc{};
}

// The size after the space at `at`.
bool sizeAt(std::string_view trailer, std::size_t at, std::uint64_t& size) {
  return trailer[at] == ' ' && readSize(trailer.substr(at + 1, 18), size);
}

}  // namespace

Result<PayloadLayout> parseTrailer(std::string_view trailer, std::uint64_t fileSize) {
  PayloadLayout layout;
  auto magic = kTrailerMagic.size();
  if (trailer.size() != kTrailerSize || !trailer.starts_with(kTrailerMagic) ||
      !sizeAt(trailer, magic, layout.iconSize) ||
      !sizeAt(trailer, magic + 19, layout.programSize) ||
      !sizeAt(trailer, magic + 38, layout.engineSize)) {
    return fail("no data found at the end of the installer");
  }
  // Each size is below 10^18, so the sum cannot overflow.
  if (fileSize < kTrailerSize + layout.iconSize + layout.programSize + layout.engineSize) {
    return fail("the data at the end of the installer is cut short");
  }
  layout.engineOffset = fileSize - kTrailerSize - layout.engineSize;
  layout.programOffset = layout.engineOffset - layout.programSize;
  layout.iconOffset = layout.programOffset - layout.iconSize;
  return layout;
}

}  // namespace bw::setup
