/*
 * Builds outgoing contents from simpler inputs and names the kind of a content. The two builders
 * fill in only what their arguments provide, and contentKindName picks its branch at compile time
 * from the type the variant holds.
 */
#include "wa/message.hpp"

#include <type_traits>

namespace bw::wa {

// Copies the transfer fields only; caption, MIME type, file name, voice mark and context keep
// their defaults for the caller to fill in.
MediaContent mediaFromUpload(MediaKind kind, const UploadResult& upload) {
  MediaContent m;
  m.kind = kind;
  m.url = upload.url;
  m.directPath = upload.directPath;
  m.mediaKey = upload.mediaKey;
  m.fileEncSha256 = upload.fileEncSha256;
  m.fileSha256 = upload.fileSha256;
  m.fileLength = upload.fileLength;
  return m;
}

Content buildRevoke(const Jid& chat, const Jid& sender, std::string id, bool fromMe) {
  ProtocolContent p;
  p.kind = ProtocolKind::Revoke;
  p.target = MessageKey{chat, sender, std::move(id), fromMe};
  return p;
}

std::string contentKindName(const Content& content) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "none";
        } else if constexpr (std::is_same_v<T, TextContent>) {
          return "text";
        } else if constexpr (std::is_same_v<T, ExtendedTextContent>) {
          return "extended_text";
        } else if constexpr (std::is_same_v<T, MediaContent>) {
          // Tested before the general name, since a voice note is also of kind Audio and would
          // otherwise be reported as "audio".
          if (c.kind == MediaKind::Audio && c.voiceNote) return "voice";
          return std::string(mediaKindName(c.kind));
        } else if constexpr (std::is_same_v<T, ContactContent>) {
          return "contact";
        } else if constexpr (std::is_same_v<T, ContactListContent>) {
          return "contacts";
        } else if constexpr (std::is_same_v<T, LocationContent>) {
          return c.live ? "live_location" : "location";
        } else if constexpr (std::is_same_v<T, PollContent>) {
          return "poll";
        } else if constexpr (std::is_same_v<T, ReactionContent>) {
          return "reaction";
        } else if constexpr (std::is_same_v<T, ProtocolContent>) {
          if (c.kind == ProtocolKind::Revoke) return "revoke";
          if (c.kind == ProtocolKind::Edit) return "edit";
          return "protocol";
        } else {
          // Serves OtherContent. A new alternative without a branch of its own also lands here,
          // and fails to compile unless it has a suitable `type` member.
          return c.type;
        }
      },
      content);
}

}  // namespace bw::wa
