/*
 * Keeps uploads as plain files whose name is their id, so there is no index to hold in step with
 * the folder. An upload gets an id from the local clock plus a random token, and that id later
 * serves as the reference from which the path is worked out again. Document names are built from
 * the title alone, with a dated fallback, and do not touch the disk. Expiry goes by each file's
 * modification time, read afresh on every cleaning pass.
 */
#include "content/media_store.hpp"

#include "core/files.hpp"
#include "core/media_names.hpp"
#include "core/media_types.hpp"
#include "core/text.hpp"
#include "core/tokens.hpp"

namespace bw {

namespace {

namespace fs = std::filesystem;

// "2026-05-01" or "20:30:00" without the separators.
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool isRecording(std::string_view ref) { return ref.ends_with(".mp4") || ref.ends_with(".webm"); }

bool isForbiddenInName(char32_t c) {
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|';
}

}  // namespace

MediaStore::MediaStore(const fs::path& dataDir, Clock& clock)
    : mediaDir_(dataDir / "media"), libraryDir_(dataDir / "library"), clock_(clock) {}

Result<std::string> MediaStore::saveMedia(std::string_view contentType,
                                          std::string_view bytes) const {
  // Without a ";" find gives npos and substr keeps the whole text; "video/webm; codecs=vp9" is
  // looked up as "video/webm".
  std::string_view ext = mediaExtension(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (ext.empty()) return fail("只支持 PNG、JPG 图片和 MP4、WebM 视频");
  if (bytes.empty()) return fail("文件是空的");
  if (auto made = createPrivateFolder(mediaDir_); !made) return std::unexpected(made.error());

  // One reading of the clock serves both parts, so an upload at midnight cannot pair the old date
  // with the new time.
  const SysTime now = clock_.now();
  std::string id = fmt::format("{}-{}-{}.{}", digitsOf(localDate(now)),
                               digitsOf(localTimeOfDay(now)), randToken(6), ext);
  if (auto written = writeFileAtomic(mediaDir_ / id, bytes); !written) {
    return std::unexpected(written.error());
  }
  return id;
}

Result<fs::path> MediaStore::mediaPath(std::string_view ref) const {
  // This check has to come before the joins below, which put the text of `ref` into a path
  // unchanged.
  if (!isMediaRef(ref)) return fail("附件编号无效");
  fs::path path = ref.starts_with(kLibraryPrefix) ? libraryDir_ / ref.substr(kLibraryPrefix.size())
                                                  : mediaDir_ / ref;
  // Only a regular file of that name is a media file; a symbolic link could
  // point anywhere on the machine.
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow a link. A missing file also has a
  // type other than regular, so `ec` needs no test of its own.
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) {
    return fail("附件不存在或已过期，请重新截屏 / 录屏");
  }
  return path;
}

std::string MediaStore::fileName(std::string_view ref, std::string_view title) const {
  std::string_view ext;
  if (auto dot = ref.rfind('.'); dot != std::string_view::npos) {
    ext = ref.substr(dot);
    // A separator after the last dot means the dot was in a folder part: "a.b/c" would give
    // ".b/c", so no extension is used.
    if (ext.find_first_of("/\\") != std::string_view::npos) ext = {};
  }

  std::string kept;
  for (std::string_view rest = title; !rest.empty();) {
    Rune r = decodeRune(rest);
    rest.remove_prefix(r.size);
    if (!isForbiddenInName(r.value)) appendRune(kept, r.value);
  }
  // Trimming follows the filtering, since removing characters can bare spaces: "/ /" becomes " ",
  // then empty, and takes the dated name.
  std::string name(trimSpace(kept));
  if (name.empty()) {
    const SysTime now = clock_.now();
    // The first four digits are hour and minute: "203000" gives "2030".
    name = fmt::format("{}-{}-{}", isRecording(ref) ? "录屏" : "截图", digitsOf(localDate(now)),
                       digitsOf(localTimeOfDay(now)).substr(0, 4));
  }
  // The cut comes before the extension is added, so a long title cannot cost the file its
  // extension.
  std::string out(cutRunes(name, 60));
  out += ext;
  return out;
}

void MediaStore::cleanMedia() const {
  const SysTime now = clock_.now();
  std::error_code ec;
  // A folder that does not exist sets `ec` and ends the loop at once. Entries report into their
  // own `entryEc`, so one unreadable file does not stop the pass.
  for (fs::directory_iterator it(mediaDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entryEc;
    const fs::file_status status = entry.status(entryEc);
    if (entryEc || fs::is_directory(status)) continue;
    if (!isMediaFileName(entry.path().filename().string())) continue;
    const auto modified = entry.last_write_time(entryEc);
    if (entryEc) continue;
    if (now - std::chrono::file_clock::to_sys(modified) > kExpiry) {
      fs::remove(entry.path(), entryEc);
    }
  }
}

}  // namespace bw
