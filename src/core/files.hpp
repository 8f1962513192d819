// Files written whole. saveJSON and writeFileAtomic write a temporary file in the
// target's folder ("<name>.<random>.tmp"), flush it to the disk, rename it over
// the target and flush the folder, so a reader sees the old or the new complete
// file, the new one survives a crash once the call returns, and a failed write
// leaves neither a changed target nor a temporary file behind. No locks: callers
// that write one path from several threads hold their own.
//
// The file operations are the platform's (src/desktop/<platform>/files_<platform>.cpp,
// chosen by the build); saveJSON and readFile are built on them here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace bw {

namespace fs = std::filesystem;

// Everything the program creates in its data folder is private to the user: on
// POSIX files are made rw------- and folders rwx------; on Windows they take
// the data folder's inherited access list, which the functions here leave alone.

// Writes `value` as JSON indented by two spaces (no line break at the end).
[[nodiscard]] Result<void> saveJSON(const fs::path& path, const Json& value);

[[nodiscard]] Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes);

// Copies the regular file `from` (opened as RegularFile does, so a symbolic
// link, FIFO or device is refused) to `to` through "<to>.tmp", flushed and
// renamed as above.
[[nodiscard]] Result<void> copyFile(const fs::path& from, const fs::path& to);

// Replaces the contents of `path` in place. Not atomic: a reader may see a
// part, a failure may leave one.
[[nodiscard]] Result<void> writeFileInPlace(const fs::path& path, std::string_view bytes);

// Creates `folder` and its missing parents; `folder` itself is made private
// (rwx------ on POSIX) even when it exists already.
[[nodiscard]] Result<void> createPrivateFolder(const fs::path& folder);

// Creates `path` as an empty private file unless it exists; for files that a
// library then opens and grows (SQLite gives its journal files the mode of the
// database file).
[[nodiscard]] Result<void> createPrivateFile(const fs::path& path);

// Takes every access of others than the user away from `folder` and all in it,
// for files and folders made before they were kept private (POSIX; symbolic
// links are passed over, so nothing they point to is changed). Failures are
// passed over. Call it at start.
void makeTreePrivate(const fs::path& folder);

// Reads a whole file; nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> readFileIfExists(const fs::path& path);

// Reads a whole file; a missing file is an error like any other.
[[nodiscard]] Result<std::string> readFile(const fs::path& path);

// Reads at most the first `maxBytes` of a regular file (all of a shorter one),
// opened as RegularFile does; a missing file is an error like any other.
[[nodiscard]] Result<std::string> readFileHead(const fs::path& path, std::size_t maxBytes);

// How many moved-aside copies of one damaged file are kept.
inline constexpr std::size_t kDamagedCopiesKept = 5;

// Moves a file that could not be read aside to "<name>.corrupt-YYYYMMDD-HHMMSS"
// (local time, "-2", "-3"... added within one second) in its folder, so that the
// defaults used instead, once saved, never overwrite what the operator had. Only
// the newest kDamagedCopiesKept copies of each file are kept. Returns the copy.
[[nodiscard]] Result<fs::path> keepDamagedFile(const fs::path& path, SysTime now);

// Keeps a damaged file as keepDamagedFile does and says so for the log line that
// reports the damage: "原文件已另存为 <copy>", or why it could not be moved.
std::string keepDamagedFileNote(const fs::path& path, SysTime now);

// Removes the temporary files ("*.tmp") that an interrupted write left directly
// in `folder`. Call it at start, before anything writes there.
void sweepTemporaryFiles(const fs::path& folder);

// The text of a system error number, as the operator should read it.
std::string errnoText(int err);

}  // namespace bw
