// The media types the panel accepts as uploads, with the file extension each is
// stored under: image/png png, image/jpeg jpg, video/mp4 mp4, video/webm webm.
#pragma once

#include <string_view>

namespace bw {

// The extension for `contentType` (compared exactly), or "" when not accepted.
std::string_view mediaExtension(std::string_view contentType);

}  // namespace bw
