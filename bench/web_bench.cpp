// The panel server of a real App in-process on 127.0.0.1 with the real clock:
//   BM_JsonGet          requests per second and latency percentiles of GET
//                       /api/accounts (ten accounts) over keep-alive connections
//                       (1, 4 and 16 clients);
//   BM_JsonGetLoaded    the same while 1,000 idle connections and 256 open
//                       status streams are held (refusals counted);
//   BM_PublishToStreams time from publish() until each of 50 or 256 open status
//                       streams has the event (per-stream percentiles and the
//                       time until all have it), and the program's resident
//                       memory per open stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/json_record.hpp"
#include "core/tokens.hpp"
#include "web/answer.hpp"
#include "web/panel.hpp"
#include "web/server.hpp"

namespace {

using namespace bw;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";

// One real App for the whole run: ten configured accounts (no WhatsApp
// backend) in a temporary program folder, its panel served on a free port.
class Served {
 public:
  Served() : root_(std::filesystem::temp_directory_path() / ("bw-bench-" + randToken(6))) {
    std::filesystem::create_directories(root_ / "data");
    AppOptions options;
    options.root = root_;
    for (int i = 0; i < 10; ++i) {
      options.config.accounts.push_back({"acc" + std::to_string(i), "账号" + std::to_string(i)});
    }
    options.config.panel = {"127.0.0.1", 0, "password", kToken};
    options.logSink = [](std::string_view) {};
    options.secretKeyFile = root_ / "secret.key";
    app_ = std::make_unique<App>(clock_, std::move(options));
    server_.setHandler(app_->panel.handler());
    port_ = server_.bind("127.0.0.1", 0).value_or(0);
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Served() {
    server_.stop();
    thread_.join();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  int port() const { return port_; }
  web::SseHub& hub() { return app_->hub; }

 private:
  std::filesystem::path root_;
  RealClock clock_;
  std::unique_ptr<App> app_;
  PanelServer server_;
  int port_ = 0;
  std::thread thread_;
};

Served& served() {
  static Served s;
  return s;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void runJsonGet(benchmark::State& state) {
  Served& s = served();
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())}, ec);
  if (ec) {
    state.SkipWithError("could not connect");
    return;
  }
  http::request<http::empty_body> req{http::verb::get, "/api/accounts", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(s.port()));
  req.set(http::field::authorization, std::string("Bearer ") + kToken);
  boost::beast::flat_buffer buffer;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    http::response<http::string_body> res;
    http::write(socket, req, ec);
    if (!ec) http::read(socket, buffer, res, ec);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (ec || res.result_int() != 200) {
      state.SkipWithError("request failed or refused");
      break;
    }
    benchmark::DoNotOptimize(res.body().data());
  }
  using benchmark::Counter;
  state.counters["req/s"] = Counter(static_cast<double>(state.iterations()), Counter::kIsRate);
  state.counters["p50_us"] = Counter(percentile(micros, 0.50), Counter::kAvgThreads);
  state.counters["p90_us"] = Counter(percentile(micros, 0.90), Counter::kAvgThreads);
  state.counters["p99_us"] = Counter(percentile(micros, 0.99), Counter::kAvgThreads);
}

void BM_JsonGet(benchmark::State& state) { runJsonGet(state); }
BENCHMARK(BM_JsonGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// A status stream read on a thread of its own, noting when each numbered event
// ("seq":N) arrives.
class StreamReader {
 public:
  StreamReader(int port, std::atomic<int>& arrived, std::mutex& mu, std::condition_variable& cv)
      : arrived_(arrived), mu_(mu), cv_(cv) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  Clock::time_point arrival() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  void run() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = buf.find("\"seq\":")) != std::string::npos) {
        auto end = buf.find('}', at);
        if (end == std::string::npos) break;
        last_ = Clock::now().time_since_epoch().count();
        buf.erase(0, end);
        arrived_.fetch_add(1);
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  std::atomic<int>& arrived_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::atomic<Clock::rep> last_{0};
  std::thread thread_;
};

// Resident memory of this process, in bytes.
double residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Open status streams, each read on a thread of its own.
class Streams {
 public:
  Streams(int port, int count) {
    for (int i = 0; i < count; ++i) {
      readers.push_back(std::make_unique<StreamReader>(port, arrived, mu, cv));
    }
  }
  bool waitOpen(web::SseHub& hub, std::size_t count) const {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (hub.clients() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return hub.clients() >= count;
  }

  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<StreamReader>> readers;
};

// The load of a busy machine on the panel: 1,000 connections that send
// nothing, and 256 open status streams. Made once, on first use.
class IdleLoad {
 public:
  static constexpr int kIdle = 1000;
  static constexpr int kStreams = 256;

  explicit IdleLoad(Served& s) : streams_(s.port(), kStreams) {
    for (int i = 0; i < kIdle; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(s.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        idle_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    ready_ = idle_.size() == kIdle && streams_.waitOpen(s.hub(), kStreams);
  }
  ~IdleLoad() {
    for (int fd : idle_) ::close(fd);
  }
  bool ready() const { return ready_; }

 private:
  Streams streams_;
  std::vector<int> idle_;
  bool ready_ = false;
};

void BM_PublishToStreams(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Served& s = served();
  const std::size_t before = s.hub().clients();
  const double rssBefore = residentBytes();
  Streams streams(s.port(), count);
  if (!streams.waitOpen(s.hub(), before + static_cast<std::size_t>(count))) {
    state.SkipWithError("streams did not open");
    return;
  }
  std::vector<double> each, all;
  int seq = 0;
  for (auto _ : state) {
    streams.arrived = 0;
    auto start = Clock::now();
    s.hub().publishJson("status", "{\"seq\":" + std::to_string(seq++) + "}");
    {
      std::unique_lock lock(streams.mu);
      streams.cv.wait_for(lock, std::chrono::seconds(5),
                          [&] { return streams.arrived.load() >= count; });
    }
    if (streams.arrived.load() < count) {
      state.SkipWithError("an event was lost");
      break;
    }
    double last = 0;
    for (const auto& r : streams.readers) {
      double us = std::chrono::duration<double, std::micro>(r->arrival() - start).count();
      each.push_back(us);
      last = std::max(last, us);
    }
    all.push_back(last);
  }
  // Both ends live in this process: the figure includes the reading side's
  // socket and thread, so it bounds the panel's own cost from above.
  state.counters["rss_per_stream_kb"] = (residentBytes() - rssBefore) / 1024.0 / count;
  state.counters["stream_p50_us"] = percentile(each, 0.50);
  state.counters["stream_p99_us"] = percentile(each, 0.99);
  state.counters["all_p50_us"] = percentile(all, 0.50);
  state.counters["all_p99_us"] = percentile(all, 0.99);
  streams.readers.clear();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (s.hub().clients() > before && Clock::now() < deadline) std::this_thread::yield();
}
BENCHMARK(BM_PublishToStreams)->Arg(50)->Arg(256)->UseRealTime()->MinTime(2.0);

void BM_JsonGetLoaded(benchmark::State& state) {
  static IdleLoad load(served());
  if (!load.ready()) {
    state.SkipWithError("the idle load could not be set up");
    return;
  }
  runJsonGet(state);
}
BENCHMARK(BM_JsonGetLoaded)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
