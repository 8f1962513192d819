// The load generator of bench/panel_load.mjs, run against the panel and against
// the reference server beside it, so both meet the very same client:
//
//   http_load get <port> <path> <token> <connections> <seconds> <streams>
//     holds <streams> status streams open (GET /api/events, read and dropped),
//     and meanwhile <connections> keep-alive connections ask for <path> one
//     request after another for <seconds>. Prints one JSON line:
//     {"requests", "rps", "p50_us", "p99_us", "errors", "reconnects"}.
//
//   http_load fanout <port> <token> <streams> <rounds> <account>...
//     opens <streams> status streams; each round drops one account's connection
//     on the simulated network (POST /api/sim/fault) and times, from the moment
//     the request is sent, until each stream has that account's status with
//     "disconnected"; it then waits for the account to be back. One thread reads
//     every stream through epoll. Prints one JSON line: {"streams", "rounds",
//     "each_p50_us", "each_p99_us", "first_p50_us", "first_p99_us", "all_p50_us",
//     "all_p99_us"}; "first" is the earliest stream of a round, so all minus
//     first is what the writing to every stream took.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "http_load: %s\n", why.c_str());
  std::exit(2);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect: " + std::string(std::strerror(errno)));
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string request(int port, std::string_view method, std::string_view path,
                    std::string_view token, std::string_view body = {}) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  r.append("Authorization: Bearer ").append(token).append("\r\n");
  if (!body.empty()) {
    r.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  r.append("\r\n").append(body);
  return r;
}

std::optional<std::size_t> contentLength(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// One keep-alive connection asking for the same path again and again.
class Asker {
 public:
  Asker(int port, std::string req) : port_(port), req_(std::move(req)) {}
  ~Asker() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One request and its whole answer; false when the answer was not 200.
  bool once() {
    if (fd_ < 0) {
      fd_ = connectTo(port_);
      ++connects;
    }
    if (!sendAll(fd_, req_)) return reset();
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return reset();
    }
    std::string_view head(buf_.data(), headEnd);
    auto length = contentLength(head);
    if (!length) return reset();
    const bool ok = head.starts_with("HTTP/1.1 200");
    const bool closing = head.find("\r\nConnection: close") != std::string_view::npos;
    const std::size_t total = headEnd + 4 + *length;
    while (buf_.size() < total) {
      if (!fill()) return reset();
    }
    buf_.erase(0, total);
    if (closing) reset();
    return ok;
  }

  int connects = 0;

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool reset() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
    return false;
  }

  int port_;
  std::string req_;
  int fd_ = -1;
  std::string buf_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::vector<int> openStreams(int port, std::string_view token, int count) {
  std::vector<int> fds;
  const std::string req = request(port, "GET", "/api/events", token);
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (!sendAll(fd, req)) die("a status stream could not be opened");
    fds.push_back(fd);
  }
  return fds;
}

int runGet(int port, const std::string& path, const std::string& token, int connections,
           double seconds, int streams) {
  std::vector<int> held = openStreams(port, token, streams);
  // Streams are read (and dropped) so their bytes never back up into the server.
  std::atomic<bool> done = false;
  std::thread drain([&] {
    int ep = ::epoll_create1(0);
    for (int fd : held) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event events[64];
    char sink[16384];
    while (!done) {
      int n = ::epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        if (::recv(events[i].data.fd, sink, sizeof sink, 0) <= 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
        }
      }
    }
    ::close(ep);
  });

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<int> errors(static_cast<std::size_t>(connections), 0);
  std::vector<int> reconnects(static_cast<std::size_t>(connections), 0);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  const std::string req = request(port, "GET", path, token);
  const auto started = Clock::now();
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      Asker asker(port, req);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(200000);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        bool ok = asker.once();
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok) {
          mine.push_back(us);
        } else {
          ++errors[static_cast<std::size_t>(c)];
        }
      }
      reconnects[static_cast<std::size_t>(c)] = asker.connects - 1;
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  drain.join();
  for (int fd : held) ::close(fd);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  int errorCount = 0, reconnectCount = 0;
  for (int e : errors) errorCount += e;
  for (int r : reconnects) reconnectCount += r;
  std::printf(
      "{\"requests\":%zu,\"rps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"errors\":%d,"
      "\"reconnects\":%d}\n",
      all.size(), static_cast<double>(all.size()) / elapsed, percentile(all, 0.50),
      percentile(all, 0.99), errorCount, reconnectCount);
  return 0;
}

// What one stream has read since the round began, cut into events.
struct StreamState {
  int fd = -1;
  std::string pending;
  bool matched = false;
  Clock::time_point at{};
};

// Whether a complete event in `s.pending` carries both fragments; the events
// looked at are dropped from the buffer.
bool takeMatch(StreamState& s, const std::string& a, const std::string& b) {
  bool found = false;
  std::size_t end = 0;
  while ((end = s.pending.find("\n\n")) != std::string::npos) {
    std::string_view event(s.pending.data(), end);
    if (event.find(a) != std::string_view::npos && event.find(b) != std::string_view::npos) {
      found = true;
    }
    s.pending.erase(0, end + 2);
  }
  return found;
}

// Reads every stream until each has an event with both fragments, or the time
// is up. Arrival times are stamped as each stream is read.
bool waitEvery(int ep, std::vector<StreamState>& streams, const std::string& a,
               const std::string& b, std::chrono::milliseconds limit) {
  for (auto& s : streams) {
    s.matched = takeMatch(s, a, b);
    if (s.matched) s.at = Clock::now();
  }
  const auto deadline = Clock::now() + limit;
  std::size_t left =
      static_cast<std::size_t>(std::ranges::count(streams, false, &StreamState::matched));
  epoll_event events[256];
  char chunk[16384];
  while (left > 0 && Clock::now() < deadline) {
    int n = ::epoll_wait(ep, events, 256, 20);
    for (int i = 0; i < n; ++i) {
      auto& s = streams[events[i].data.u32];
      ssize_t got = ::recv(s.fd, chunk, sizeof chunk, 0);
      if (got <= 0) die("a status stream was closed");
      auto now = Clock::now();
      s.pending.append(chunk, static_cast<std::size_t>(got));
      if (!s.matched && takeMatch(s, a, b)) {
        s.matched = true;
        s.at = now;
        --left;
      }
    }
  }
  return left == 0;
}

int runFanout(int port, const std::string& token, int count, int rounds,
              const std::vector<std::string>& accounts) {
  std::vector<int> fds = openStreams(port, token, count);
  int ep = ::epoll_create1(0);
  std::vector<StreamState> streams(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    streams[i].fd = fds[i];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  // Every stream starts with each account's status: wait for the last one's.
  const std::string lastId = "\"id\":\"" + accounts.back() + "\"";
  if (!waitEvery(ep, streams, lastId, "\"connected\":true", std::chrono::seconds(20))) {
    die("the streams did not open with every account connected");
  }
  std::vector<double> each, first, all;
  for (int round = 0; round < rounds; ++round) {
    const std::string& account = accounts[static_cast<std::size_t>(round) % accounts.size()];
    const std::string id = "\"id\":\"" + account + "\"";
    const std::string body = "{\"account\":\"" + account + "\",\"kind\":\"drop\"}";
    int control = connectTo(port);
    const auto t0 = Clock::now();
    if (!sendAll(control, request(port, "POST", "/api/sim/fault", token, body))) {
      die("the fault request could not be sent");
    }
    if (!waitEvery(ep, streams, id, "\"state\":\"disconnected\"", std::chrono::seconds(5))) {
      die("an event did not reach every stream within 5 s");
    }
    double earliest = std::numeric_limits<double>::max(), last = 0;
    for (const auto& s : streams) {
      double us = std::chrono::duration<double, std::micro>(s.at - t0).count();
      each.push_back(us);
      earliest = std::min(earliest, us);
      last = std::max(last, us);
    }
    first.push_back(earliest);
    all.push_back(last);
    ::close(control);
    // Back before the next round, so every round starts from the same state.
    if (!waitEvery(ep, streams, id, "\"connected\":true", std::chrono::seconds(30))) {
      die("account " + account + " did not come back");
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
  std::printf(
      "{\"streams\":%d,\"rounds\":%d,\"each_p50_us\":%.1f,\"each_p99_us\":%.1f,"
      "\"first_p50_us\":%.1f,\"first_p99_us\":%.1f,\"all_p50_us\":%.1f,\"all_p99_us\":%.1f}\n",
      count, rounds, percentile(each, 0.50), percentile(each, 0.99), percentile(first, 0.50),
      percentile(first, 0.99), percentile(all, 0.50), percentile(all, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 7 && args[0] == "get") {
    return runGet(std::stoi(args[1]), args[2], args[3], std::stoi(args[4]), std::stod(args[5]),
                  std::stoi(args[6]));
  }
  if (args.size() >= 6 && args[0] == "fanout") {
    return runFanout(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]),
                     std::vector<std::string>(args.begin() + 5, args.end()));
  }
  std::fprintf(stderr,
               "usage: http_load get <port> <path> <token> <connections> <seconds> <streams>\n"
               "       http_load fanout <port> <token> <streams> <rounds> <account>...\n");
  return 2;
}
