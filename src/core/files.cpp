#include "core/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/tokens.hpp"

namespace bw {

std::string errnoText(int err) { return std::strerror(err); }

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
  if (::close(fd) != 0) {
    if (!problems.empty()) problems += "\n";
    problems += sysError("close", tmp, errno);
  }
  if (!problems.empty()) {
    ::unlink(tmp.c_str());
    return fail(std::move(problems));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", tmp, err));
  }
  return {};
}

Result<void> saveJSON(const fs::path& path, const Json& value) {
  return writeFileAtomic(path, dumpJson(value, 2));
}

Result<void> copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open", from, errno));
  fs::path tmp = to;
  tmp += ".tmp";
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(sysError("open", tmp, err));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    int err = n < 0 ? errno : writeAll(out, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (n < 0 && err == EINTR) continue;
    if (err != 0) {
      ::close(out);
      ::unlink(tmp.c_str());
      ::close(in);
      return fail(sysError(n < 0 ? "read" : "write", n < 0 ? from : tmp, err));
    }
  }
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(in);
    return fail(sysError("close", tmp, err));
  }
  int renamed = ::rename(tmp.c_str(), to.c_str());
  int err = errno;
  ::close(in);
  if (renamed != 0) return fail(sysError("rename", tmp, err));
  return {};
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

Result<std::string> readFile(const fs::path& path) {
  auto data = readFileIfExists(path);
  if (!data) return std::unexpected(data.error());
  if (!*data) return fail(sysError("open", path, ENOENT));
  return std::move(**data);
}

}  // namespace bw
