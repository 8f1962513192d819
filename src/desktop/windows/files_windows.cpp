// Files on Windows, through the wide-character functions so that any path
// works. A replaced file is flushed before it is moved into place, and the move
// is written through, so the new file survives a crash once the call returns.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/files.hpp"
#include "core/regular_file.hpp"
#include "core/tokens.hpp"
#include "desktop/windows/spawn.hpp"

namespace bw {

namespace {

std::string sysError(std::string_view op, const fs::path& path, DWORD err) {
  return fmt::format("{} {}: {}", op, path.string(), desktop::systemErrorText(err));
}

// An open file handle, closed on every way out.
class File {
 public:
  explicit File(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  File(File&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~File() { close(); }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  // Closes now; the error code of a failed close, else 0.
  DWORD close() {
    if (h_ == INVALID_HANDLE_VALUE) return 0;
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    return CloseHandle(h) ? 0 : GetLastError();
  }

 private:
  HANDLE h_;
};

// Opens for writing; `disposition` is CREATE_NEW, CREATE_ALWAYS...
File openForWriting(const fs::path& path, DWORD disposition) {
  return File(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
}

File openForReading(const fs::path& path) {
  return File(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes all of `bytes`; returns 0 or the error code.
DWORD writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return GetLastError();
    bytes.remove_prefix(n);
  }
  return 0;
}

// Flushes and closes the new temporary file `tmp` whose writing reported
// `problems` ("" when it went well). Removes the file unless everything went
// well; returns all problems.
std::string closeTemporary(File& file, const fs::path& tmp, std::string problems) {
  if (problems.empty() && !FlushFileBuffers(file.get()))
    problems = sysError("flush", tmp, GetLastError());
  if (DWORD err = file.close()) {
    if (!problems.empty()) problems += "\n";
    problems += sysError("close", tmp, err);
  }
  if (!problems.empty()) DeleteFileW(tmp.c_str());
  return problems;
}

// Puts the finished temporary `tmp` in place of `target`; removes it when that fails.
Result<void> moveIntoPlace(const fs::path& tmp, const fs::path& target) {
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return fail(sysError("rename", tmp, err));
  }
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  File file;
  DWORD err = 0;
  // A name collision is astronomically unlikely; retry a few times all the same.
  for (int attempt = 0; attempt < 5 && !file.ok(); ++attempt) {
    tmp = path;
    tmp += "." + randToken(6) + ".tmp";
    file = openForWriting(tmp, CREATE_NEW);
    if (!file.ok() && (err = GetLastError()) != ERROR_FILE_EXISTS) break;
  }
  if (!file.ok()) return fail(sysError("open", tmp, err));

  std::string problems;
  if (DWORD werr = writeAll(file.get(), bytes)) problems = sysError("write", tmp, werr);
  problems = closeTemporary(file, tmp, std::move(problems));
  if (!problems.empty()) return fail(std::move(problems));
  return moveIntoPlace(tmp, path);
}

Result<void> copyFile(const fs::path& from, const fs::path& to) {
  auto in = RegularFile::open(from);
  if (!in) return std::unexpected(in.error());
  fs::path tmp = to;
  tmp += ".tmp";
  File out = openForWriting(tmp, CREATE_ALWAYS);
  if (!out.ok()) return fail(sysError("open", tmp, GetLastError()));
  std::string problems;
  char buffer[64 * 1024];
  for (std::int64_t at = 0;;) {
    auto n = in->readAt(at, buffer, sizeof buffer);
    if (!n) {
      problems = fmt::format("read {}: {}", from.string(), n.error().text);
      break;
    }
    if (*n == 0) break;
    if (DWORD err = writeAll(out.get(), std::string_view(buffer, *n))) {
      problems = sysError("write", tmp, err);
      break;
    }
    at += static_cast<std::int64_t>(*n);
  }
  problems = closeTemporary(out, tmp, std::move(problems));
  if (!problems.empty()) return fail(std::move(problems));
  return moveIntoPlace(tmp, to);
}

Result<void> writeFileInPlace(const fs::path& path, std::string_view bytes) {
  File file = openForWriting(path, CREATE_ALWAYS);
  if (!file.ok()) return fail(sysError("open", path, GetLastError()));
  std::string problems;
  if (DWORD err = writeAll(file.get(), bytes)) problems = sysError("write", path, err);
  if (DWORD err = file.close(); err != 0 && problems.empty())
    problems = sysError("close", path, err);
  if (!problems.empty()) return fail(std::move(problems));
  return {};
}

// Files take the inherited access list of the data folder, so a folder needs
// nothing beyond being made.
Result<void> createPrivateFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("mkdir {}: {}", folder.string(), ec.message());
  return {};
}

Result<void> createPrivateFile(const fs::path& path) {
  File file(CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return fail(sysError("open", path, GetLastError()));
  return {};
}

void makeTreePrivate(const fs::path&) {}

void RegularFile::close() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kClosed)));
}

Result<RegularFile> RegularFile::open(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
  // instead of its target; the opened handle then tells what it is.
  File file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) return fail(sysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return failf("open {}: not a regular file", path.string());
  }
  const auto size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  // 100-nanosecond steps since 1601-01-01.
  const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;
  const std::int64_t modified =
      ticks > kTicksTo1970 ? static_cast<std::int64_t>((ticks - kTicksTo1970) / 10'000'000) : 0;
  return RegularFile(reinterpret_cast<std::intptr_t>(file.release()), size, modified);
}

Result<std::size_t> RegularFile::readAt(std::int64_t offset, char* into, std::size_t count) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  auto want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &n, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(desktop::systemErrorText(err));
  }
  return std::size_t{n};
}

Result<std::optional<std::string>> readFileIfExists(const fs::path& path) {
  File file = openForReading(path);
  if (!file.ok()) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::optional<std::string>();
    return fail(sysError("open", path, err));
  }
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return fail(sysError("read", path, GetLastError()));
    if (n == 0) break;
    data.append(buffer, n);
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace bw
