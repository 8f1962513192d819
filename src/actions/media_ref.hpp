// Media references (an uploaded media id, or "lib/" and a library file name) as
// file paths and as CQ codes for outgoing texts. Pure apart from looking at the
// media store's folders; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "content/media_store.hpp"
#include "core/error.hpp"

namespace bw {

// The absolute path of the reference's file, or with `asURL` "file:///" and the
// path with "\" turned into "/". Fails with the media store's error for a
// malformed reference or a missing or expired file.
[[nodiscard]] Result<std::string> mediaSource(const MediaStore& media, std::string_view ref,
                                              bool asURL);

// "[CQ:video,file=<url>]" for a reference ending in ".mp4" or ".webm",
// "[CQ:image,file=<url>]" otherwise, the file URL written as a CQ value.
[[nodiscard]] Result<std::string> mediaCQ(const MediaStore& media, std::string_view ref);

}  // namespace bw
