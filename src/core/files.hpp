// Files written whole. saveJSON and writeFileAtomic write a temporary file in the
// target's folder ("<name>.<random>.tmp") and rename it over the target, so a
// reader sees the old or the new complete file and a failed write leaves neither a
// changed target nor a temporary file behind. No locks: callers that write one
// path from several threads hold their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace bw {

namespace fs = std::filesystem;

// Writes `value` as JSON indented by two spaces (no line break at the end).
[[nodiscard]] Result<void> saveJSON(const fs::path& path, const Json& value);

[[nodiscard]] Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes);

// Copies `from` to `to` through "<to>.tmp" and a rename.
[[nodiscard]] Result<void> copyFile(const fs::path& from, const fs::path& to);

// Reads a whole file; nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> readFileIfExists(const fs::path& path);

// Reads a whole file; a missing file is an error like any other.
[[nodiscard]] Result<std::string> readFile(const fs::path& path);

// The text of a system error number, as the operator should read it.
std::string errnoText(int err);

}  // namespace bw
