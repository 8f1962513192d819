/*
 * Maps media kinds to fixed names, which contentKindName returns for media messages.
 */
#include "wa/media.hpp"

namespace bw::wa {

std::string_view mediaKindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return "image";
    case MediaKind::Video:
      return "video";
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Document:
      return "document";
    case MediaKind::Sticker:
      return "sticker";
  }
  // Reached only by a value outside the enumerators.
  return "image";
}

}  // namespace bw::wa
