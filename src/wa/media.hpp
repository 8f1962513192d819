// Media kinds and the answer of a media upload. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bw::wa {

enum class MediaKind { Image, Video, Audio, Document, Sticker };

// "image", "video", "audio", "document", "sticker".
std::string_view mediaKindName(MediaKind kind);

// Where uploaded (encrypted) media lives and how to check and decrypt it. The
// hashes and the key are raw bytes.
struct UploadResult {
  std::string url;
  std::string directPath;
  std::string mediaKey;
  std::string fileEncSha256;  // SHA-256 of the encrypted file
  std::string fileSha256;     // SHA-256 of the plain file
  std::uint64_t fileLength = 0;
};

}  // namespace bw::wa
