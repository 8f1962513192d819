// A regular file open for reading, for media and library files that the program
// copies, sends or serves. Opening refuses whatever is not a regular file itself
// (a symbolic link or other reparse point is not followed; a folder, FIFO, device
// or socket is refused at once, never waited on), and the check is made on the
// opened handle, so the name cannot be swapped between check and use. Opening,
// reading and closing are the platform's (src/desktop/<platform>/
// files_<platform>.cpp, chosen by the build).
//
// Thread safety: one object is used by one thread at a time; different objects
// are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace bw {

class RegularFile {
 public:
  // Errors: the system's reason ("open <path>: ..."), or "open <path>: not a
  // regular file".
  [[nodiscard]] static Result<RegularFile> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kClosed)),
        size_(other.size_),
        modified_(other.modified_) {}
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // The size in bytes when it was opened.
  std::int64_t size() const { return size_; }
  // The last modification, in seconds since the epoch, when it was opened.
  std::int64_t modified() const { return modified_; }

  // Reads up to `count` bytes from byte `offset` into `into`; 0 at the end.
  [[nodiscard]] Result<std::size_t> readAt(std::int64_t offset, char* into, std::size_t count);

 private:
  // A file descriptor on POSIX, a HANDLE on Windows.
  static constexpr std::intptr_t kClosed = -1;

  RegularFile(std::intptr_t handle, std::int64_t size, std::int64_t modified)
      : handle_(handle), size_(size), modified_(modified) {}
  void close();

  std::intptr_t handle_;
  std::int64_t size_;
  std::int64_t modified_;
};

}  // namespace bw
