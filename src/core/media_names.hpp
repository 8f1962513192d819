// Names of stored media. A media reference names either an uploaded file in the
// "media" folder (its media id, e.g. "20260501-203000-Ab3_x9Zq.webm") or a file of
// the media library as "lib/" followed by the library file name. Both forms admit
// only letters, digits, "_", "-" and one extension dot, so a reference can never
// point outside those two folders. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace bw {

inline constexpr std::string_view kLibraryPrefix = "lib/";

// A plain media file name: 8 to 40 characters of A-Z a-z 0-9 _ -, then ".png",
// ".jpg", ".mp4" or ".webm" (lower case). Uploaded files that may expire match this.
bool isMediaFileName(std::string_view name);

// A media reference: a media file name, optionally preceded by "lib/".
bool isMediaRef(std::string_view ref);

// A media reference into the library ("lib/" followed by a media file name).
bool isLibraryRef(std::string_view ref);

}  // namespace bw
