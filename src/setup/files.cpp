/*
 * Wraps Windows file handles and builds the installer's two larger operations on them: replacing a
 * file through a temporary one, and removing a tree with retries. Failed system calls in the
 * handle class become errors holding the system's message, while tree removal swallows its
 * failures and tries again.
 */
#include "setup/files.hpp"

#include <chrono>
#include <string>

#include "winx/text.hpp"

namespace bw::setup {
namespace {

// Deletes what can be deleted below and at `path`, ignoring every failure.
void removeTree(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link to a folder is removed as a link
  // and its target's contents stay.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      removeTree(it->path());
    }
  }
  // Comes after the children because a folder can only be removed once it is empty.
  std::filesystem::remove(path, ec);
}

}  // namespace

// Call it directly after the failed call, since another Windows call may overwrite the thread's
// error code.
std::unexpected<Error> lastError() { return fail(systemMessage(GetLastError())); }

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of a buffer it allocates in text, hence
  // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 untouched.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // An unknown code leaves text null and length 0, which ends in the numbered fallback below.
  std::wstring message(text ? text : L"", length);
  LocalFree(text);
  // System messages usually end in a full stop and a line break; they are cut so the text fits
  // inside a longer sentence.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(code) : winx::narrow(message);
}

Result<File> File::openRead(const std::filesystem::path& path) {
  // While this handle is open, others may read, rename or delete the file but not write to it.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  return File(handle);
}

Result<File> File::create(const std::filesystem::path& path) {
  // Share mode 0 keeps everybody else out until the handle is closed.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  return File(handle);
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return lastError();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<> File::readAt(std::uint64_t offset, std::span<char> into) const {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return lastError();
  // ReadFile may deliver less than asked, so the loop goes on with the unfilled rest. Success with
  // 0 bytes means the end of the file.
  while (!into.empty()) {
    DWORD got = 0;
    if (!ReadFile(handle_, into.data(), static_cast<DWORD>(into.size()), &got, nullptr)) {
      return lastError();
    }
    if (got == 0) return fail("unexpected end of file");
    into = into.subspan(got);
  }
  return {};
}

Result<> File::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return lastError();
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<> File::close() {
  if (handle_ == INVALID_HANDLE_VALUE) return {};
  // The member is cleared before the result is looked at, so the destructor or a second close()
  // never closes the same handle twice.
  bool closed = CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  if (!closed) return lastError();
  return {};
}

Result<> writeFile(const std::filesystem::path& target,
                   const std::function<Result<>(File&)>& produce) {
  auto temporary = target;
  temporary += L".new";
  auto file = File::create(temporary);
  if (!file) return std::unexpected(file.error());
  if (auto produced = produce(*file); !produced) {
    (void)file->close();
    // Works only after the close above, because the handle was opened without sharing.
    DeleteFileW(temporary.c_str());
    return produced;
  }
  // The rename below needs the handle released, and a failed close must stop the old target from
  // being replaced.
  if (auto closed = file->close(); !closed) return closed;
  // MoveFileW refuses an existing destination. When this deletion fails for a target that exists,
  // the move fails too and reports the error.
  DeleteFileW(target.c_str());
  if (!MoveFileW(temporary.c_str(), target.c_str())) return lastError();
  return {};
}

void removeAll(const std::filesystem::path& path, Clock& clock) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // remove_all reports a failure for the whole tree; this pass skips whatever resists and
    // deletes the rest, leaving less for the next attempt.
    if (ec) removeTree(path);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    // Gives whoever still holds a file time to let go. Six rounds add up to 1.8 s of waiting at
    // most.
    clock.sleepFor(std::chrono::milliseconds(300), {});
  }
}

}  // namespace bw::setup
