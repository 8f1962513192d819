// The panel server of a real App in-process on 127.0.0.1 with the real clock:
//   BM_JsonGet          requests per second and latency percentiles of GET
//                       /api/accounts (ten accounts) over keep-alive connections
//                       (1 and 4 clients);
//   BM_PublishTo50Streams  time from publish() until each of 50 open status
//                       streams has the event (per-stream percentiles and the
//                       time until all 50 have it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include <httplib.h>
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

void BM_JsonGet(benchmark::State& state) {
  Served& s = served();
  httplib::Client client("127.0.0.1", s.port());
  client.set_keep_alive(true);
  const httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    auto res = client.Get("/api/accounts", headers);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  using benchmark::Counter;
  state.counters["req/s"] = Counter(static_cast<double>(state.iterations()), Counter::kIsRate);
  state.counters["p50_us"] = Counter(percentile(micros, 0.50), Counter::kAvgThreads);
  state.counters["p90_us"] = Counter(percentile(micros, 0.90), Counter::kAvgThreads);
  state.counters["p99_us"] = Counter(percentile(micros, 0.99), Counter::kAvgThreads);
}
BENCHMARK(BM_JsonGet)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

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
    std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          std::string(kToken) + "\r\n\r\n";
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

void BM_PublishTo50Streams(benchmark::State& state) {
  constexpr int kStreams = 50;
  Served& s = served();
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_unique<StreamReader>(s.port(), arrived, mu, cv));
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (s.hub().clients() < kStreams && Clock::now() < deadline) std::this_thread::yield();
  if (s.hub().clients() < kStreams) {
    state.SkipWithError("streams did not open");
    return;
  }
  std::vector<double> each, all;
  int seq = 0;
  for (auto _ : state) {
    arrived = 0;
    auto start = Clock::now();
    s.hub().publishJson("status", "{\"seq\":" + std::to_string(seq++) + "}");
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived.load() >= kStreams; });
    }
    if (arrived.load() < kStreams) {
      state.SkipWithError("an event was lost");
      break;
    }
    double last = 0;
    for (const auto& r : readers) {
      double us = std::chrono::duration<double, std::micro>(r->arrival() - start).count();
      each.push_back(us);
      last = std::max(last, us);
    }
    all.push_back(last);
  }
  using benchmark::Counter;
  state.counters["stream_p50_us"] = percentile(each, 0.50);
  state.counters["stream_p99_us"] = percentile(each, 0.99);
  state.counters["all50_p50_us"] = percentile(all, 0.50);
  state.counters["all50_p99_us"] = percentile(all, 0.99);
  readers.clear();
  while (s.hub().clients() > 0 && Clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::yield();
  }
}
BENCHMARK(BM_PublishTo50Streams)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
