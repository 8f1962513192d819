// Test support: a temporary folder removed at the end of the test, a captured
// log, and waitFor for asynchronous results.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/mutex.hpp"

namespace bw::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Pins the process's time zone (a POSIX TZ value such as "CST-8") while it lives.
class TzGuard {
 public:
  explicit TzGuard(const char* tz);
  ~TzGuard();
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// Collects log lines for assertions.
class LogCapture {
 public:
  Log::Sink sink();
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `ready` in real time until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& ready,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

void writeText(const std::filesystem::path& path, std::string_view text);
std::string readText(const std::filesystem::path& path);

// A FIFO at `path`, and the permission bits (rwxrwxrwx) of what is at `path`
// itself (a symbolic link is not followed).
void makeFifo(const std::filesystem::path& path);
unsigned modeOf(const std::filesystem::path& path);

// Sets the process's umask while it lives.
class UmaskGuard {
 public:
  explicit UmaskGuard(unsigned mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  unsigned old_;
};

}  // namespace bw::test
