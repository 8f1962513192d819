// Single instance on POSIX: an advisory lock (flock) on "brasswick.lock" in the
// user's runtime folder, released by the system when the process ends, and a
// local socket "brasswick.sock" beside it through which a later start asks the
// running instance to show its panel.
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop/single_instance.hpp"

namespace bw::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kShowRequest = "show\n";

fs::path defaultRuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return xdg;
  }
  // The user id in the name keeps the folders of different users apart in the shared temporary
  // folder.
  return fs::temp_directory_path() / ("brasswick-" + std::to_string(::getuid()));
}

// False when the path and its terminating NUL do not fit into sun_path; a shortened path would
// name a different socket.
bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The lock alone decides which process is the running instance; the socket only carries requests
// to it. A start calls acquire() first, then serve() if it got true, or handOver() if it is to
// pass the request on.
class PosixSingleInstance final : public SingleInstance {
 public:
  explicit PosixSingleInstance(fs::path dir) : dir_(std::move(dir)) {}

  ~PosixSingleInstance() override {
    if (listenFd_ >= 0) {
      ::shutdown(listenFd_, SHUT_RDWR);
      ::close(listenFd_);
    }
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  bool acquire(Clock& clock, bool restarted) override {
    Deadline deadline(clock, 15s);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0700);
    for (;;) {
      switch (tryLock()) {
        case LockResult::kTaken:
          return true;
        case LockResult::kUnavailable:
          // Without a usable lock file the program runs as if it held the lock.
          return true;
        case LockResult::kHeldElsewhere:
          break;
      }
      // A normal start gives up at the first refusal. A restarted one keeps trying, because its
      // predecessor may still be ending and holding the lock.
      if (!restarted || deadline.expired()) return false;
      clock.sleepFor(300ms, {}, "instance lock");
    }
  }

  bool handOver(Clock& clock) override {
    // The holder takes the lock before it listens, so early tries may find no socket. With 150 ms
    // after each failure, 20 tries span about 3 s.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (sendShowRequest()) return true;
      clock.sleepFor(150ms, {}, "hand-over");
    }
    return false;
  }

  void serve(ThreadGroup& tasks, std::function<void()> showPanel) override {
    fs::path socketPath = dir_ / "brasswick.sock";
    sockaddr_un addr;
    // A failure here or below is silent: the instance goes on running but does not answer later
    // starts.
    if (!fillAddress(socketPath, addr)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // We hold the lock, so a socket file left here belongs to an ended instance.
    ::unlink(socketPath.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    ::chmod(socketPath.c_str(), 0600);
    listenFd_ = fd;
    tasks.spawn([fd, showPanel = std::move(showPanel)](std::stop_token stop) {
      // accept4 does not watch the stop token. Shutting the socket down makes the blocked call
      // fail, and the loop then returns through the error branch.
      std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
      while (!stop.stop_requested()) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        char buffer[16] = {};
        // Requests are served one at a time, so a client that connects and sends nothing may hold
        // up the others for 1 s at most.
        timeval timeout{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // One receive must bring exactly the five bytes of the request; a part of it or anything
        // longer is ignored.
        ssize_t n = ::recv(conn, buffer, sizeof buffer - 1, 0);
        ::close(conn);
        if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == kShowRequest) {
          showPanel();
        }
      }
    });
  }

 private:
  enum class LockResult { kTaken, kHeldElsewhere, kUnavailable };

  LockResult tryLock() {
    // The descriptor stays open between tries, so a retry in acquire() only repeats the flock
    // call.
    if (lockFd_ < 0) {
      lockFd_ = ::open((dir_ / "brasswick.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lockFd_ < 0) return LockResult::kUnavailable;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return LockResult::kTaken;
    // Only EWOULDBLOCK means that another holder exists. Other errors, such as a file system
    // without flock, count as unavailable, and acquire() lets the program run.
    return errno == EWOULDBLOCK ? LockResult::kHeldElsewhere : LockResult::kUnavailable;
  }

  bool sendShowRequest() {
    sockaddr_un addr;
    if (!fillAddress(dir_ / "brasswick.sock", addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end this
    // process. Success means the bytes were handed to the system, not that the panel was shown.
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kShowRequest.size());
    ::close(fd);
    return sent;
  }

  const fs::path dir_;
  // Holds the lock for as long as it is open, so it must not be closed before the instance ends.
  int lockFd_ = -1;
  int listenFd_ = -1;
};

}  // namespace

std::unique_ptr<SingleInstance> makeSingleInstance(fs::path runtimeDir) {
  if (runtimeDir.empty()) runtimeDir = defaultRuntimeDir();
  return std::make_unique<PosixSingleInstance>(std::move(runtimeDir));
}

}  // namespace bw::desktop
