// Test support: runs a program as a child process with its own working folder,
// extra environment variables and output captured in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace bw::test {

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills the child if it still runs

  // Exit code once the child has ended within `limit`; nullopt otherwise (or when
  // it was ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);

  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path outFile_, errFile_;
};

// `csv` as Python's csv module reads it (strict, a leading BOM required) and
// writes it back with every cell quoted: what a program other than ours makes
// of our files. Fails with Python's exit code and error output.
struct PythonCsv {
  bool ok = false;
  std::string text;  // what Python wrote, or its error output
};
PythonCsv rewriteWithPythonCsv(std::string_view csv);

// A TCP port on 127.0.0.1 that is free right now.
int freePort();

// Holds a TCP port on 127.0.0.1 busy while it lives.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  int port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends one HTTP GET and returns the status line and body ("" on failure).
std::string httpGet(int port, const std::string& path);

}  // namespace bw::test
