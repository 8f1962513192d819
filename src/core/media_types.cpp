/*
 * Looks a content type up in a fixed table, so differing case or added parameters, as in
 * "video/mp4; codecs=avc1", give the empty result.
 */
#include "core/media_types.hpp"

#include <array>
#include <utility>

namespace bw {

std::string_view mediaExtension(std::string_view contentType) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"video/mp4", "mp4"},
      {"video/webm", "webm"},
  }};
  for (const auto& [type, ext] : kTypes) {
    if (type == contentType) return ext;
  }
  return {};
}

}  // namespace bw
