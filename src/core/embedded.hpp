// Files compiled into the program: the front-end under public/ and the example
// configuration beside it. Generated at build time (cmake/embed.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bw {

struct EmbeddedFile {
  std::string_view path;  // relative to public/, with "/" separators
  std::string_view data;
  std::int64_t modified;  // seconds since the epoch
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace bw
