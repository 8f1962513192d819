/*
 * Runs child programs and makes small socket checks for tests. A child's output goes to two files
 * in its working directory, which are read back on request and removed with the object. The
 * process id and the reaped flag decide whether a child may still be waited for or signalled. The
 * port and HTTP helpers work on loopback only, and the CSV helper runs a Python script as such a
 * child in a temporary folder.
 */
#include "support/process.hpp"

#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"

extern char** environ;

namespace bw::test {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env)
    : outFile_(cwd / ("child-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".out")),
      errFile_(outFile_.string() + ".err") {
  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore's strings, so argStore must not change until the spawn is
  // done. The list ends with a null pointer, as posix_spawn requires.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes name "A" and value
    // "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // posix_spawn does not search PATH, so the program must be given as a path. On failure the id
  // becomes -1, which turns wait(), signal() and the destructor's kill into no-ops.
  if (posix_spawn(&pid_, argStore[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A child not yet collected is killed and then waited for, so it leaves no zombie and has
  // stopped writing before its files are removed.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(outFile_, ec);
  std::filesystem::remove(errFile_, ec);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // Needed because waitpid() with -1 would collect any child of the test program.
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> code;
  waitFor(
      [&] {
        int status = 0;
        // WNOHANG returns at once while the child runs, which leaves the time limit to waitFor().
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        reaped_ = true;
        // A child ended by a signal has no exit code, so the result stays empty, just as after a
        // timeout.
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        return true;
      },
      limit);
  return code;
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped, the system may give its id to another process, so nothing is sent
  // then.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string ChildProcess::out() const { return readText(outFile_); }
std::string ChildProcess::err() const { return readText(errFile_); }

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

PortHolder::PortHolder(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  // Listening is enough to hold the port; connections are not accepted here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because with port 0 the system chose the number at bind().
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { release(); }

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so a second release() or the destructor does not close a reused
  // descriptor.
  fd_ = -1;
}

int freePort() { return PortHolder().port(); }

PythonCsv rewriteWithPythonCsv(std::string_view csv) {
  TempDir work;
  writeText(work / "in.csv", csv);
  // The script demands a byte-order mark and parses strictly, then writes each field quoted and
  // without the mark. sys.exit() with a text prints it to stderr and exits with 1, so the reason
  // reaches the caller through err().
  writeText(work / "echo.py", R"(import csv, sys
raw = open("in.csv", "rb").read()
if not raw.startswith(b"\xef\xbb\xbf"):
    sys.exit("no byte-order mark")
with open("in.csv", newline="", encoding="utf-8-sig") as f:
    rows = list(csv.reader(f, strict=True))
with open("out.csv", "w", newline="", encoding="utf-8") as f:
    csv.writer(f, quoting=csv.QUOTE_ALL).writerows(rows)
)");
  // env finds python3 through PATH, which the spawn itself would not do.
  ChildProcess python("/usr/bin/env", {"python3", "echo.py"}, work.path(), {});
  // An empty result also differs from 0, so a timeout or a death by signal counts as failure.
  if (python.wait(std::chrono::seconds(20)) != 0) return {false, python.err()};
  return {true, readText(work / "out.csv")};
}

std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  // Reads until the peer closes, which the "Connection: close" header asks for; the length of the
  // body is not looked at.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(fd);
  auto lineEnd = response.find("\r\n");
  auto bodyStart = response.find("\r\n\r\n");
  if (lineEnd == std::string::npos || bodyStart == std::string::npos) return "";
  // Keeps the status line and body and drops the headers: "HTTP/1.1 200 OK", headers and body "hi"
  // give "HTTP/1.1 200 OK\nhi".
  return response.substr(0, lineEnd) + "\n" + response.substr(bodyStart + 4);
}

}  // namespace bw::test
