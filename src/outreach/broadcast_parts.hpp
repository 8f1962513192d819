// The parts of an announcement: what is sent to each group, in order. A text
// part is a message with CQ codes (sent with sendGroup); a file part is a
// document (sent with the action "upload_group_file"). Pure apart from looking
// up media references; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "content/media_store.hpp"
#include "core/error.hpp"

namespace bw {

struct BcPart {
  std::string msg{};   // text with CQ codes; empty for a file part
  std::string file{};  // path of a document; empty for a text part
  std::string name{};  // the document's name shown to the recipients
};

// The parts of a notice made of a message (trimmed) and an optional media
// reference: the message and the reference's file as a document named by
// `title` (asFile); the message, a line break and an image code as one part;
// the message and a video code (.mp4, .webm) as two parts; the code alone
// without a message; the message alone without media. Errors: the media
// reference's, "消息不能为空" when there is neither message nor media.
[[nodiscard]] Result<std::vector<BcPart>> broadcastParts(const MediaStore& media,
                                                         std::string_view message,
                                                         std::string_view mediaRef, bool asFile,
                                                         std::string_view title);

}  // namespace bw
