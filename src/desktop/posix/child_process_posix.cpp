#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mutex.hpp"
#include "desktop/child_process.hpp"

extern char** environ;

namespace bw::desktop {

namespace {

// What the input and output pipes hold before a writer waits: a batch of
// store answers or events goes in one piece.
constexpr int kPipeBuffer = 1 << 20;

// The parent's ends are sockets rather than pipes, so that writing to a child
// that has gone fails with an error instead of a SIGPIPE (MSG_NOSIGNAL).
struct Channel {
  int parent = -1;
  int child = -1;
};

// An unprivileged process may not grow a pipe past /proc/sys/fs/pipe-max-size.
int pipeBufferSize() {
  int max = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> max;
  return max > 0 ? std::min(kPipeBuffer, max) : kPipeBuffer;
}

// A pipe to the child (`childReads`) or from it; `large`: of kPipeBuffer bytes
// as far as the system lets it grow (one of the default size works, only more
// slowly).
Result<Channel> channel(bool childReads, bool large) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  if (large) (void)::fcntl(fds[0], F_SETPIPE_SZ, pipeBufferSize());
  return childReads ? Channel{fds[1], fds[0]} : Channel{fds[0], fds[1]};
}

// A write to a pipe that no one reads any more raises SIGPIPE, which would end
// this program; while one lives, the signal is blocked for this thread, and
// one that the write raised is taken back.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~BrokenPipeGuard() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

  // After a write failed with EPIPE.
  void takeBack() {
    if (wasPending_) return;
    timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool wasPending_ = false;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  ~PosixChild() override {
    kill();
    {
      MutexLock g(mu_);
      if (!code_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) code_ = decode(status);
      }
    }
    closeInput();
    ::close(out_);
    ::close(err_);
  }

  Result<void> write(std::string_view bytes) override {
    MutexLock g(writeMu_);
    if (in_ < 0) return fail("the program's input is closed");
    BrokenPipeGuard guard;
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        if (error == EPIPE) guard.takeBack();
        return failf("the program's input is closed: {}", std::strerror(error));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void closeInput() override {
    MutexLock g(writeMu_);
    closeFd(in_);
  }

  std::string read() override { return readFrom(out_); }
  std::string readErr() override { return readFrom(err_); }

  void kill() override {
    MutexLock g(mu_);
    // A reaped child's id may belong to another process by now.
    if (!code_) ::kill(pid_, SIGKILL);
  }

  std::optional<int> exited() override {
    MutexLock g(mu_);
    if (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) code_ = decode(status);
    }
    return code_;
  }

  long id() const override { return pid_; }

 private:
  static int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137; a normal exit with 3 gives 3.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  static std::string readFrom(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      return std::string(buf, static_cast<std::size_t>(n));
    }
  }

  const pid_t pid_;
  Mutex writeMu_;
  int in_ BW_GUARDED_BY(writeMu_);  // closed by closeInput
  const int out_;
  const int err_;
  Mutex mu_;
  std::optional<int> code_ BW_GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startChild(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& workDir) {
  auto in = channel(true, true);
  if (!in) return std::unexpected(in.error());
  auto out = channel(false, true);
  // The error output is read for its last lines only.
  auto err = out ? channel(false, false) : Result<Channel>(std::unexpected(out.error()));
  if (!out || !err) {
    for (Channel* c : {&*in, out ? &*out : nullptr, err ? &*err : nullptr}) {
      if (c) {
        closeFd(c->parent);
        closeFd(c->child);
      }
    }
    return std::unexpected(!out ? out.error() : err.error());
  }

  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir = workDir.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->child, 0);
  posix_spawn_file_actions_adddup2(&actions, out->child, 1);
  posix_spawn_file_actions_adddup2(&actions, err->child, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The child starts with no signals blocked (the program blocks its end
  // signals for its own watcher) and the default reaction to a broken pipe.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  // A process group of its own: an interrupt from the terminal reaches this
  // program alone, which then ends the child in order.
  posix_spawnattr_setpgroup(&attrs, 0);
  posix_spawnattr_setflags(&attrs,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  closeFd(in->child);
  closeFd(out->child);
  closeFd(err->child);
  if (rc != 0) {
    closeFd(in->parent);
    closeFd(out->parent);
    closeFd(err->parent);
    return failf("cannot start {}: {}", program, std::strerror(rc));
  }
  return std::make_unique<PosixChild>(pid, in->parent, out->parent, err->parent);
}

std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then
    // /bin.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st {};
    // Folders can pass the X_OK test too, so only regular files count.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace bw::desktop
