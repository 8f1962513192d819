/*
 * Turns a message and a media reference into the ordered parts that each group receives; a failed
 * lookup returns its error instead of a list, so callers get the full list or none.
 */
#include "outreach/broadcast_parts.hpp"

#include "actions/media_ref.hpp"
#include "core/text.hpp"

namespace bw {

Result<std::vector<BcPart>> broadcastParts(const MediaStore& media, std::string_view message,
                                           std::string_view mediaRef, bool asFile,
                                           std::string_view title) {
  std::string msg(trimSpace(message));
  std::vector<BcPart> parts;
  if (mediaRef.empty()) {
    // Tested after trimming, so a message of blanks alone is refused here and, with media, adds no
    // text part.
    if (msg.empty()) return fail("消息不能为空");
    parts.push_back(BcPart{std::move(msg), {}, {}});
    return parts;
  }
  if (asFile) {
    auto path = mediaSource(media, mediaRef, false);
    if (!path) return std::unexpected(path.error());
    if (!msg.empty()) parts.push_back(BcPart{std::move(msg), {}, {}});
    parts.push_back(BcPart{{}, std::move(*path), media.fileName(mediaRef, title)});
    return parts;
  }
  auto code = mediaCQ(media, mediaRef);
  if (!code) return std::unexpected(code.error());
  if (msg.empty()) {
    parts.push_back(BcPart{std::move(*code), {}, {}});
  } else if (code->starts_with("[CQ:video")) {
    parts.push_back(BcPart{std::move(msg), {}, {}});
    parts.push_back(BcPart{std::move(*code), {}, {}});
  } else {
    parts.push_back(BcPart{msg + "\n" + *code, {}, {}});
  }
  return parts;
}

}  // namespace bw
