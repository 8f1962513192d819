// The media library: texts, screenshots and recordings kept for reuse by every
// account, without expiry. Items are held in memory, newest first, at most 500,
// and mirrored in "library.json" in the data folder; their media files live in
// the folder "library" and are named "lib/<file name>". Several items may share
// one file; it is removed with the last item that names it. An item whose file a
// scheduled notice of some account still uses cannot be deleted.
//
// Thread safety: every member may be called from any thread. One lock (the
// library lock) guards the list; each operation holds it for its whole run,
// across the file write and, on deletion, across reading the accounts' settings
// (the library lock is always taken before any account's lock). Every change is
// on disk before it becomes visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "content/media_store.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

struct Settings;

struct LibItem {
  std::string id{};            // 11 random URL-safe characters
  std::string title{};         // at most 60 characters
  std::string text{};          // at most 2000 characters; may be empty when there is media
  std::string media{};         // "" or "lib/<file name>"
  std::string kind{};          // "text", "image" or "video"
  std::int64_t size = 0;       // bytes of the media file; 0 without (or unreadable)
  std::int64_t createdAt = 0;  // Unix milliseconds

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &LibItem::id),
                      field("title", &LibItem::title),
                      field("text", &LibItem::text),
                      field("media", &LibItem::media),
                      field("kind", &LibItem::kind),
                      field("size", &LibItem::size),
                      field("createdAt", &LibItem::createdAt)};
  }
};

// One configured account as the in-use check sees it.
struct AccountSettings {
  std::string name;                          // display name
  std::shared_ptr<const Settings> settings;  // its current snapshot
};
// Lists the configured accounts in configuration order.
using ListAccountSettings = std::function<std::vector<AccountSettings>()>;

class Library {
 public:
  static constexpr std::size_t kMaxItems = 500;
  static constexpr std::size_t kMaxTitle = 60;
  static constexpr std::size_t kMaxText = 2000;

  // Starts empty; loadLibrary reads the file.
  // REQUIRES: `log`, `clock` and `media` outlive the library; `accounts` may be
  // called with the library lock held and takes no lock that is held while the
  // library lock is taken.
  Library(const std::filesystem::path& dataDir, Log& log, const Clock& clock, MediaStore& media,
          ListAccountSettings accounts);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Reads "library.json" once at start. A missing or unreadable file leaves the
  // library empty silently; a corrupt one logs "library.json 损坏，已忽略：…" and
  // leaves it empty (the file stays until the next change overwrites it).
  void loadLibrary();

  // A copy of the items, newest first.
  std::vector<LibItem> listLibrary() const;

  struct CleanText {
    std::string title;
    std::string text;
  };
  // Both trimmed; the title cut to 60 characters, the text to 2000.
  static CleanText cleanLibText(std::string_view title, std::string_view text);

  // Adds an item in front. A `media` reference from the media store is copied
  // into the library's folder; a "lib/" reference shares its file. An empty
  // title is made from the text (line breaks as blanks, 20 characters) or, for
  // media alone, from the kind and the local time ("图片 03-05 14:30").
  // Errors: those of MediaStore::mediaPath, "素材没有内容" (no text, no media),
  // "素材库最多 500 条，请先删除一些", or the reason a copy or the write failed.
  [[nodiscard]] Result<LibItem> addLibrary(std::string_view title, std::string_view text,
                                           std::string_view media);

  // Sets the text, and the title when the new one is non-empty; media, kind,
  // size and creation time stay. Errors: "素材不存在", "素材没有内容" (an empty
  // text on an item without media), or the reason the write failed.
  [[nodiscard]] Result<LibItem> updateLibrary(std::string_view id, std::string_view title,
                                              std::string_view text);

  // Removes the item, and its file when no other item names it. Errors:
  // "素材不存在"; "这个素材还在被使用：…，请先在定时任务里换掉" listing every
  // scheduled notice (of every account) that uses its media; or the reason the
  // write failed.
  [[nodiscard]] Result<void> deleteLibrary(std::string_view id);

 private:
  Result<void> save(const std::vector<LibItem>& items) const BW_REQUIRES(mu_);
  std::string inUseBy(const std::string& media) const BW_REQUIRES(mu_);

  const std::filesystem::path file_;
  const std::filesystem::path folder_;
  Log& log_;
  const Clock& clock_;
  MediaStore& media_;
  const ListAccountSettings accounts_;
  mutable Mutex mu_;                               // the library lock
  std::vector<LibItem> items_ BW_GUARDED_BY(mu_);  // newest first
};

}  // namespace bw
