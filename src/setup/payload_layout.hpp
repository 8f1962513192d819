// Where the installer's cargo sits in its own file. The build appends, after the
// program image: the icon file, the main program as one gzip stream, the engine
// folder as one gzip stream of a tar archive (archive.hpp), and a trailer of
// kTrailerSize ASCII bytes: kTrailerMagic, then for the icon, the program's
// stream and the engine's stream in turn a space and the size in 18 decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace bw::setup {

inline constexpr std::string_view kTrailerMagic = "BRWKSETUP2";
inline constexpr std::size_t kTrailerSize = kTrailerMagic.size() + 3 * (1 + 18);

struct PayloadLayout {
  std::uint64_t iconOffset = 0;
  std::uint64_t iconSize = 0;
  std::uint64_t programOffset = 0;
  std::uint64_t programSize = 0;
  std::uint64_t engineOffset = 0;
  std::uint64_t engineSize = 0;
};

// The layout that `trailer` (the last kTrailerSize bytes of a file of
// `fileSize` bytes) describes; an error when it is not a trailer or the sizes
// do not fit in the file.
Result<PayloadLayout> parseTrailer(std::string_view trailer, std::uint64_t fileSize);

}  // namespace bw::setup
