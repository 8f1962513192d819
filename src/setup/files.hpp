// Files as the installer writes and removes them, through the wide-character
// Windows calls (any path: spaces, Chinese names). Errors carry the system's
// message for the failed step.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace bw::setup {

// An open file handle, closed by the destructor unless close() came first.
class File {
 public:
  static Result<File> openRead(const std::filesystem::path& path);
  // Created, or emptied when it exists; open for reading and writing.
  static Result<File> create(const std::filesystem::path& path);

  File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  File& operator=(File&&) = delete;
  ~File() { (void)close(); }

  Result<std::uint64_t> size() const;
  // Reads exactly `into.size()` bytes at `offset`; a short file is an error.
  Result<> readAt(std::uint64_t offset, std::span<char> into) const;
  Result<> write(std::span<const char> bytes);
  Result<> close();

 private:
  explicit File(HANDLE handle) : handle_(handle) {}
  HANDLE handle_;
};

// Writes the content that `produce` makes into `target` safely: into `target`
// with ".new" appended first, which replaces `target` only once it is whole and
// closed. A producer's failure removes the ".new" file and is returned as it is.
Result<> writeFile(const std::filesystem::path& target,
                   const std::function<Result<>(File&)>& produce);

// Removes `path` (a file or a whole tree), up to 6 attempts 300 ms apart; an
// attempt whose removal fails deletes what it can, depth first. Gives up quietly.
void removeAll(const std::filesystem::path& path, Clock& clock);

// The text of a Windows error code, and the error of the calling thread's last one.
std::string systemMessage(DWORD code);
std::unexpected<Error> lastError();

}  // namespace bw::setup
