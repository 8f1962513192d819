/*
 * Gives tests their own folder, time zone, umask and log, and puts the shared state back
 * afterwards. The guards change things in the constructor and undo them in the destructor, so a
 * test that returns early or throws still cleans up. Time zone and umask belong to the whole
 * process, so nested guards must end in reverse order of their making. LogCapture collects lines
 * under a mutex, and waitFor polls for what other threads produce.
 */
#include "support/sandbox.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <cstdlib>
#include <ctime>

#include <stdlib.h>
#include <sys/stat.h>

namespace bw::test {

TempDir::TempDir() {
  // In memory where the system has a memory file system: a write that waits for
  // the disk (the fsync of a saved file) blocks its thread in the kernel, which
  // the manual clock cannot tell from a thread at rest.
  for (const auto& base :
       {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()}) {
    // mkdtemp writes the real name over the six X, so it needs a writable string, which afterwards
    // holds the path.
    std::string pattern = (base / "bw-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      return;
    }
  }
  throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  // Failures go into `ec` and are dropped, since a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TzGuard::TzGuard(const char* tz) {
  // Copied at once: the setenv below may invalidate the pointer that getenv returned.
  if (const char* v = std::getenv("TZ")) old_ = v;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TzGuard::~TzGuard() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

Log::Sink LogCapture::sink() {
  // The sink keeps `this`, so the LogCapture must outlive every log that writes to it.
  return [this](std::string_view line) {
    MutexLock g(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> LogCapture::lines() const {
  MutexLock g(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view fragment) const {
  MutexLock g(mu_);
  for (const auto& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  // `ready` is asked before the time is, so it runs at least once even with a limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + path.string());
  return st.st_mode & 0777;
}

UmaskGuard::UmaskGuard(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

UmaskGuard::~UmaskGuard() { ::umask(static_cast<mode_t>(old_)); }

}  // namespace bw::test
