/*
 * Resolves a media reference through the store and writes the path out plain, as a file URL, or
 * inside a CQ code, with mediaCQ built on mediaSource.
 */
#include "actions/media_ref.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "actions/cq.hpp"

namespace bw {

Result<std::string> mediaSource(const MediaStore& media, std::string_view ref, bool asURL) {
  auto path = media.mediaPath(ref);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  // If making the path absolute fails, the store's own path is used instead of failing the call.
  std::string text = (ec ? *path : absolute).string();
  if (!asURL) return text;
  std::ranges::replace(text, '\\', '/');
  return "file:///" + text;
}

Result<std::string> mediaCQ(const MediaStore& media, std::string_view ref) {
  auto url = mediaSource(media, ref, true);
  if (!url) return url;
  std::string_view kind = ref.ends_with(".mp4") || ref.ends_with(".webm") ? "video" : "image";
  return fmt::format("[CQ:{},file={}]", kind, cqEscape(*url));
}

}  // namespace bw
