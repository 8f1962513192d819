#include "content/library.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/media_names.hpp"
#include "core/text.hpp"
#include "core/tokens.hpp"
#include "settings/settings.hpp"

namespace bw {

namespace {

namespace fs = std::filesystem;

// The length of a title made from an item's text.
constexpr std::size_t kDerivedTitle = 20;

bool isVideoName(std::string_view name) {
  return name.ends_with(".mp4") || name.ends_with(".webm");
}

// Reads item.text and item.kind, so addLibrary calls it once both are final. substr(5) turns
// "2026-03-05" into "03-05", and substr(0, 5) turns "14:30:00" into "14:30".
std::string derivedTitle(const LibItem& item, SysTime now) {
  std::string title(cutRunes(joinLines(item.text), kDerivedTitle));
  if (!title.empty()) return title;
  // "图片 03-05 14:30": the kind, then the local month-day and hour:minute.
  return fmt::format("{} {} {}", item.kind == "video" ? "视频" : "图片", localDate(now).substr(5),
                     localTimeOfDay(now).substr(0, 5));
}

}  // namespace

Library::Library(const fs::path& dataDir, Log& log, const Clock& clock, MediaStore& media,
                 ListAccountSettings accounts)
    : file_(dataDir / "library.json"),
      folder_(media.libraryDir()),
      log_(log),
      clock_(clock),
      media_(media),
      accounts_(std::move(accounts)) {}

void Library::loadLibrary() {
  auto text = readFile(file_);
  if (!text) return;
  std::vector<LibItem> items;
  if (auto decoded = decodeJson(*text, items); !decoded) {
    log_.say("", "library.json 损坏，已忽略：{}；{}", decoded.error().text,
             keepDamagedFileNote(file_, clock_.now()));
    return;
  }
  MutexLock lock(mu_);
  items_ = std::move(items);
}

std::vector<LibItem> Library::listLibrary() const {
  MutexLock lock(mu_);
  return items_;
}

Library::CleanText Library::cleanLibText(std::string_view title, std::string_view text) {
  // Trimming comes before cutting, so leading blanks do not use up the character limit.
  return {std::string(cutRunes(trimSpace(title), kMaxTitle)),
          std::string(cutRunes(trimSpace(text), kMaxText))};
}

Result<LibItem> Library::addLibrary(std::string_view title, std::string_view text,
                                    std::string_view media) {
  auto clean = cleanLibText(title, text);
  const SysTime now = clock_.now();
  LibItem item{
      .id = randToken(8),
      .title = std::move(clean.title),
      .text = std::move(clean.text),
      .kind = "text",
      .createdAt = unixMs(now),
  };

  // The whole addition runs under the lock, so that a "lib/" file cannot be
  // removed by a deletion between being found here and being named by the item.
  MutexLock lock(mu_);
  fs::path source;
  const bool shared = media.starts_with(kLibraryPrefix);
  std::string_view name = shared ? media.substr(kLibraryPrefix.size()) : media;
  if (!media.empty()) {
    auto path = media_.mediaPath(media);
    if (!path) return std::unexpected(path.error());
    source = std::move(*path);
    item.media = std::string(kLibraryPrefix) + std::string(name);
    item.kind = isVideoName(name) ? "video" : "image";
  }
  if (item.text.empty() && item.media.empty()) return fail("素材没有内容");
  if (items_.size() >= kMaxItems) return fail("素材库最多 500 条，请先删除一些");

  if (!item.media.empty()) {
    const fs::path target = folder_ / name;
    if (!shared) {
      if (auto made = createPrivateFolder(folder_); !made) return std::unexpected(made.error());
      if (auto copied = copyFile(source, target); !copied) return std::unexpected(copied.error());
    }
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    if (!ec) item.size = static_cast<std::int64_t>(size);
  }
  if (item.title.empty()) item.title = derivedTitle(item, now);

  std::vector<LibItem> next;
  next.reserve(items_.size() + 1);
  next.push_back(item);
  next.insert(next.end(), items_.begin(), items_.end());
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  items_ = std::move(next);
  return item;
}

Result<LibItem> Library::updateLibrary(std::string_view id, std::string_view title,
                                       std::string_view text) {
  auto clean = cleanLibText(title, text);
  MutexLock lock(mu_);
  std::vector<LibItem> next = items_;
  auto it = std::find_if(next.begin(), next.end(), [&](const LibItem& i) { return i.id == id; });
  if (it == next.end()) return fail("素材不存在");
  if (clean.text.empty() && it->media.empty()) return fail("素材没有内容");
  if (!clean.title.empty()) it->title = std::move(clean.title);
  it->text = std::move(clean.text);
  LibItem changed = *it;
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  items_ = std::move(next);
  return changed;
}

Result<void> Library::deleteLibrary(std::string_view id) {
  MutexLock lock(mu_);
  auto it =
      std::find_if(items_.begin(), items_.end(), [&](const LibItem& i) { return i.id == id; });
  if (it == items_.end()) return fail("素材不存在");
  const LibItem item = *it;
  if (!item.media.empty()) {
    if (std::string users = inUseBy(item.media); !users.empty()) {
      return failf("这个素材还在被使用：{}，请先在定时任务里换掉", users);
    }
  }
  std::vector<LibItem> next;
  next.reserve(items_.size());
  for (const auto& other : items_) {
    if (&other != &*it) next.push_back(other);
  }
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  items_ = std::move(next);

  // Only a well-formed reference names a file, and only one inside the folder.
  if (!isLibraryRef(item.media)) return {};
  bool stillNamed = std::any_of(items_.begin(), items_.end(),
                                [&](const LibItem& other) { return other.media == item.media; });
  if (!stillNamed) {
    std::error_code ec;
    fs::remove(folder_ / item.media.substr(kLibraryPrefix.size()), ec);
  }
  return {};
}

Result<void> Library::save(const std::vector<LibItem>& items) const {
  return saveJSON(file_, toJson(items));
}

std::string Library::inUseBy(const std::string& media) const {
  std::string users;
  for (const auto& account : accounts_()) {
    if (!account.settings) continue;
    for (const auto& schedule : account.settings->schedules) {
      // Compares whole references, prefix included, so a schedule that uses the media store's own
      // copy does not count. An empty result tells deleteLibrary that the file is free.
      if (schedule.media != media) continue;
      if (!users.empty()) users += "、";
      users += fmt::format("{} 的 {} 定时通知", account.name, schedule.time);
    }
  }
  return users;
}

}  // namespace bw
