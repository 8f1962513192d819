// The media store: uploaded screenshots and recordings, kept as files in the
// folder "media" of the data folder under their media id (e.g.
// "20260501-203000-Ab3_x9Zq.webm") for 7 days after their last modification.
// It also resolves media references ("lib/<name>" into the library's folder
// "library") to files and names media sent as documents.
//
// Thread safety: every member may be called from any thread; there is no lock.
// Uploads write new files under unique names, and the cleaner removes only files
// old enough that nothing is writing them. The folders are constant after
// construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace bw {

class MediaStore {
 public:
  // Uploaded media older than this (by modification time) are removed.
  static constexpr std::chrono::seconds kExpiry{7 * 24 * 3600};
  // How often the program runs cleanMedia (and once at start).
  static constexpr std::chrono::hours kCleanEvery{6};
  // The most bytes one upload may hold.
  static constexpr std::size_t kMaxUpload = 100 << 20;

  // REQUIRES: `clock` outlives the store.
  MediaStore(const std::filesystem::path& dataDir, Clock& clock);

  const std::filesystem::path& mediaDir() const { return mediaDir_; }
  const std::filesystem::path& libraryDir() const { return libraryDir_; }

  // Stores an upload of `contentType` (one of image/png, image/jpeg, video/mp4,
  // video/webm; parameters after ";" are ignored) and returns its new media id:
  // local date and time, "-", 8 random characters, "." and the extension.
  // Errors: "只支持 PNG、JPG 图片和 MP4、WebM 视频" for another type, "文件是空的"
  // for no bytes, or the system's reason when the folder or file cannot be made.
  [[nodiscard]] Result<std::string> saveMedia(std::string_view contentType,
                                              std::string_view bytes) const;

  // The file of a media reference (a media id, or "lib/" and a library file
  // name). Errors: "附件编号无效" for a malformed reference (nothing outside the
  // two folders can be named), "附件不存在或已过期，请重新截屏 / 录屏" when no such
  // regular file exists (a symbolic link, FIFO or folder of that name is none).
  // Whoever opens the file opens it as RegularFile does, as the name may change.
  [[nodiscard]] Result<std::filesystem::path> mediaPath(std::string_view ref) const;

  // The name under which a media item is sent as a document: `title` without
  // the characters \ / : * ? " < > | and control characters, trimmed, cut to 60
  // characters; "录屏-YYYYMMDD-HHMM" (recordings) or "截图-YYYYMMDD-HHMM" (images)
  // when nothing is left. Then the extension of `ref`.
  std::string fileName(std::string_view ref, std::string_view title) const;

  // Removes the uploaded media files last modified more than 7 days ago. Other
  // entries of the folder, and the library's files, are never touched. Errors
  // (no folder yet, unreadable entries, failed removals) are passed over.
  void cleanMedia() const;

 private:
  const std::filesystem::path mediaDir_;
  const std::filesystem::path libraryDir_;
  Clock& clock_;
};

}  // namespace bw
