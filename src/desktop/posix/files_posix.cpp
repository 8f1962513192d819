// Files on POSIX. A replaced file is flushed (fsync) before the rename that puts
// it in place, and its folder after, so the rename itself is on the disk too.
// Files are created rw------- and folders rwx------ whatever the umask allows.
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/regular_file.hpp"
#include "core/tokens.hpp"

namespace bw {

namespace {

std::string sysError(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), errnoText(err));
}

// Writes all of `bytes` to `fd`; returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Copies all of `in` (the file `from`) to `out` (the file `to`); returns what
// failed, or "" when nothing did.
std::string copyAll(RegularFile& in, int out, const fs::path& from, const fs::path& to) {
  char buffer[64 * 1024];
  for (std::int64_t at = 0;;) {
    auto n = in.readAt(at, buffer, sizeof buffer);
    if (!n) return fmt::format("read {}: {}", from.string(), n.error().text);
    if (*n == 0) return {};
    if (int err = writeAll(out, std::string_view(buffer, *n))) return sysError("write", to, err);
    at += static_cast<std::int64_t>(*n);
  }
}

// Flushes and closes `fd`, the new temporary file `tmp` whose writing reported
// `problems` ("" when it went well). Removes the file unless everything went
// well; returns all problems.
std::string closeTemporary(int fd, const fs::path& tmp, std::string problems) {
  if (problems.empty() && ::fsync(fd) != 0) problems = sysError("fsync", tmp, errno);
  if (::close(fd) != 0) {
    if (!problems.empty()) problems += "\n";
    problems += sysError("close", tmp, errno);
  }
  if (!problems.empty()) ::unlink(tmp.c_str());
  return problems;
}

// Flushes the folder of `path` so that a rename into it survives a crash. The
// rename has been made and is seen by every reader, so a folder that cannot be
// flushed (some file systems refuse) is not a failure of the write.
void syncFolderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] int synced = ::fsync(fd);
  ::close(fd);
}

// Puts the finished temporary `tmp` in place of `target`; removes it when that fails.
Result<void> moveIntoPlace(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", tmp, err));
  }
  syncFolderOf(target);
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  int fd = -1;
  // A name collision is astronomically unlikely; retry a few times all the same.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    tmp = path;
    tmp += "." + randToken(6) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(sysError("open", tmp, errno));

  std::string problems;
  if (int err = writeAll(fd, bytes)) problems = sysError("write", tmp, err);
  problems = closeTemporary(fd, tmp, std::move(problems));
  if (!problems.empty()) return fail(std::move(problems));
  return moveIntoPlace(tmp, path);
}

Result<void> copyFile(const fs::path& from, const fs::path& to) {
  auto in = RegularFile::open(from);
  if (!in) return std::unexpected(in.error());
  fs::path tmp = to;
  tmp += ".tmp";
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(sysError("open", tmp, errno));
  std::string problems = copyAll(*in, out, from, tmp);
  problems = closeTemporary(out, tmp, std::move(problems));
  if (!problems.empty()) return fail(std::move(problems));
  return moveIntoPlace(tmp, to);
}

Result<void> writeFileInPlace(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string problems;
  if (int err = writeAll(fd, bytes)) problems = sysError("write", path, err);
  if (::close(fd) != 0 && problems.empty()) problems = sysError("close", path, errno);
  if (!problems.empty()) return fail(std::move(problems));
  return {};
}

Result<void> createPrivateFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("mkdir {}: {}", folder.string(), ec.message());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(sysError("stat", folder, errno));
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return fail(sysError("chmod", folder, errno));
  }
  return {};
}

Result<void> createPrivateFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  ::close(fd);
  return {};
}

void makeTreePrivate(const fs::path& folder) {
  auto tighten = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), st.st_mode & 07700);
  };
  tighten(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
}

void RegularFile::close() {
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

Result<RegularFile> RegularFile::open(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, O_NONBLOCK
  // keeps a FIFO from holding the open until a writer comes; the opened handle
  // then tells what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return failf("open {}: not a regular file", path.string());
    return fail(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("open {}: not a regular file", path.string());
  }
  return RegularFile(fd, static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtime));
}

Result<std::size_t> RegularFile::readAt(std::int64_t offset, char* into, std::size_t count) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), into, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errnoText(errno));
  }
}

Result<std::optional<std::string>> readFileIfExists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", path, errno));
  }
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace bw
