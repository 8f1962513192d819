/*
 * Decides by pattern alone, without touching the disk, whether a string may name stored media; a
 * reference is tried as a bare name first, then behind the library prefix.
 */
#include "core/media_names.hpp"

#include <array>

namespace bw {

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool isMediaFileName(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view base = name.substr(0, dot);
  // The split is at the first dot, so a second one lands in the extension and matches nothing:
  // "abcdefgh.tar.png" gives "tar.png".
  std::string_view ext = name.substr(dot + 1);
  if (base.size() < 8 || base.size() > 40) return false;
  for (char c : base) {
    if (!isNameChar(c)) return false;
  }
  constexpr std::array<std::string_view, 4> kExtensions = {"png", "jpg", "mp4", "webm"};
  for (auto known : kExtensions) {
    if (ext == known) return true;
  }
  return false;
}

bool isLibraryRef(std::string_view ref) {
  return ref.starts_with(kLibraryPrefix) && isMediaFileName(ref.substr(kLibraryPrefix.size()));
}

bool isMediaRef(std::string_view ref) { return isMediaFileName(ref) || isLibraryRef(ref); }

}  // namespace bw
