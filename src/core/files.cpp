#include "core/files.hpp"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace bw {

std::string errnoText(int err) { return std::strerror(err); }

Result<void> saveJSON(const fs::path& path, const Json& value) {
  return writeFileAtomic(path, dumpJson(value, 2));
}

Result<std::string> readFile(const fs::path& path) {
  auto data = readFileIfExists(path);
  if (!data) return std::unexpected(data.error());
  if (!*data) return failf("open {}: {}", path.string(), errnoText(ENOENT));
  return std::move(**data);
}

}  // namespace bw
