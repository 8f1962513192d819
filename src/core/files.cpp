#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/local_time.hpp"
#include "core/regular_file.hpp"

namespace bw {

std::string errnoText(int err) { return std::strerror(err); }

Result<void> saveJSON(const fs::path& path, const Json& value) {
  return writeFileAtomic(path, dumpJson(value, 2));
}

Result<std::string> readFile(const fs::path& path) {
  auto data = readFileIfExists(path);
  if (!data) return std::unexpected(data.error());
  // readFileIfExists reports absence as an empty optional without an error number, so ENOENT is
  // supplied here to word it like a system error.
  if (!*data) return failf("open {}: {}", path.string(), errnoText(ENOENT));
  return std::move(**data);
}

Result<std::string> readFileHead(const fs::path& path, std::size_t maxBytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char buffer[64 * 1024];
  while (data.size() < maxBytes) {
    auto n = file->readAt(static_cast<std::int64_t>(data.size()), buffer,
                          std::min(sizeof buffer, maxBytes - data.size()));
    if (!n) return failf("read {}: {}", path.string(), n.error().text);
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  return data;
}

namespace {

// Removes the oldest "<name>.corrupt-*" copies beyond the number kept. The time
// stamps sort as text.
void pruneDamagedCopies(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".corrupt-";
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  if (copies.size() <= kDamagedCopiesKept) return;
  std::ranges::sort(copies);
  // With 7 copies and 5 kept, i takes 0 and 1, the two oldest after sorting.
  for (std::size_t i = 0; i + kDamagedCopiesKept < copies.size(); ++i) fs::remove(copies[i], ec);
}

}  // namespace

Result<fs::path> keepDamagedFile(const fs::path& path, SysTime now) {
  // Local time, as the log line that names the copy shows it.
  const LocalTime local = localTime(now);
  const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.year, local.month,
                                        local.day, local.hour, local.minute, local.second);
  fs::path copy = path;
  copy += ".corrupt-" + stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(copy, ec); ++n) {
    copy = path;
    copy += fmt::format(".corrupt-{}-{}", stamp, n);
  }
  fs::rename(path, copy, ec);
  if (ec) return failf("rename {}: {}", path.string(), ec.message());
  pruneDamagedCopies(path);
  return copy;
}

std::string keepDamagedFileNote(const fs::path& path, SysTime now) {
  auto copy = keepDamagedFile(path, now);
  if (!copy) return fmt::format("原文件无法另存：{}", copy.error().text);
  return fmt::format("原文件已另存为 {}", copy->filename().string());
}

void sweepTemporaryFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable or undeletable entry from ending the loop, which
    // stops on ec.
    std::error_code kind;
    if (it->path().extension() == ".tmp" && it->is_regular_file(kind)) fs::remove(it->path(), kind);
  }
}

}  // namespace bw
