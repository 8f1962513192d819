// The moderation log's cost.
//
// BM_ModerationDeliveries/<log>: ten accounts linked to the simulated network
// (the real clock), each admin of a managed group of 1,000 members, with
// keyword replies, a banned word, advertising block and flood protection.
// Incoming messages are handed to each account's event executor (as the
// connection does) from a thread per account; about one in six leads to an
// action (a reply, or a deletion and a warning), each recorded when the log is
// on (1) and not when it is off (0); a send the full gate refuses is recorded
// as failed. Meanwhile a client asks GET /api/accounts over HTTP every 10 ms.
// Five feeds of 10,000 messages per account; each figure covers feeding the
// messages until every action decided has run and the log has written what it
// holds:
//   cpu_us_per_delivery_min, _median   CPU time of the whole process per message
//   records               records in the logs at the end
//   accounts_p50_us, accounts_p99_us   GET /api/accounts during the feed
//
// BM_ModerationQuery/<case>: one log of 200,000 records (texts of everyday chat,
// a few thousand with the word searched for), one page of 100 newest first:
//   0  no filter
//   1  text filter that many records match ("代购")
//   2  text filter that no record matches (the whole log is read)
//   3  group filter and text filter
//   ms_per_page           time of one query
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "connection/directory.hpp"
#include "content/moderation_log.hpp"
#include "core/tokens.hpp"
#include "settings/normalize.hpp"
#include "sim_app.hpp"
#include "wa/sim/network.hpp"
#include "web/server.hpp"

namespace {

using namespace bw;
using bench::accountPhone;
using bench::memberPhone;
using bench::waitUntil;
using namespace std::chrono_literals;

constexpr int kAccounts = 10;
constexpr int kMembers = 1000;
constexpr int kMessagesPerAccount = 10000;
// Feeds of them, one after the other on the same accounts (the machine's other
// work spreads one feed's figure widely; the least is the cost).
constexpr int kRounds = 5;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const std::vector<std::string> kTexts = {
    "大家好，今天的活动几点开始？",
    "收到，谢谢",
    "明天几点营业",
    "哈哈哈哈",
    "有没有人一起拼车去机场",
    "找我代购，便宜",
    "看看这个 https://spam.example.net/abc?x=1 很便宜",
    "好的",
    "晚上八点线上分享",
    "今天天气不错，大家出去走走",
    "[CQ:image] 看图",
    "这个群里有没有人知道附近哪家店的早餐比较好吃",
};

Settings accountSettings(std::int64_t group) {
  Settings s = defaultSettings();
  s.managedGroups = {group};
  s.rules = {Rule{.id = "open",
                  .enabled = true,
                  .type = "reply",
                  .match = "contains",
                  .keyword = "营业",
                  .reply = "每天 9 点开门"},
             Rule{.id = "ban",
                  .enabled = true,
                  .type = "ban",
                  .match = "contains",
                  .keyword = "代购",
                  .reply = "{at} 禁止代购",
                  .recall = true}};
  s.autoReplyCooldown = 0;
  s.adBlock.enabled = true;
  s.adBlock.recall = true;
  s.adBlock.warn = "{at} 禁止广告";
  s.antiSpam.enabled = true;
  (void)normalizeSettings(s, false, std::chrono::system_clock::now());
  return s;
}

// GET /api/accounts on a new connection; the time to the whole answer, or
// nullopt when none came.
std::optional<std::chrono::microseconds> getAccounts(int port) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::chrono::microseconds> took;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer token\r\n"
        "Connection: close\r\n\r\n",
        port);
    if (::send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
      char buffer[16384];
      ssize_t got = 0;
      std::size_t total = 0;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += std::size_t(got);
      if (total > 0) {
        took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
      }
    }
  }
  ::close(fd);
  return took;
}

class Deliveries {
 public:
  explicit Deliveries(bool log)
      : root_(std::filesystem::temp_directory_path() / ("bw-moderation-" + randToken(6))) {
    std::filesystem::create_directories(root_ / "data");
    AppOptions options = bench::simulatedAppOptions(root_, kAccounts, net_);
    options.moderationLog = log;
    app = std::make_unique<App>(clock_, std::move(options));
    for (int m = 0; m < kMembers; ++m) {
      wa::sim::PhoneSpec phone;
      phone.number = memberPhone(m);
      phone.pushName = "群友";
      (void)net_->addPhone(phone);
    }
    for (int a = 0; a < kAccounts; ++a) {
      wa::sim::PhoneSpec phone;
      phone.number = accountPhone(a);
      phone.account = fmt::format("a{}", a);
      (void)net_->addPhone(phone);
      wa::sim::GroupSpec group;
      group.subject = fmt::format("群 {}", a);
      group.creator = memberPhone(0);
      group.members.push_back({accountPhone(a), true, false});
      for (int m = 0; m < kMembers; ++m) group.members.push_back({memberPhone(m), false, false});
      groups_.push_back(wa::makeJid(net_->createGroup(group).value(), wa::kGroupServer));
    }
    app->start();
    for (int a = 0; a < kAccounts; ++a) {
      Account& account = *app->accounts.find(fmt::format("a{}", a));
      waitUntil([&] { return account.status().qr; }, 30s);
      (void)net_->scanQr(account.id);
      waitUntil([&] { return account.status().connected; }, 30s);
      (void)account.setSettings(accountSettings(groupNumber(groups_[std::size_t(a)])));
      (void)groupInfo(account, groupNumber(groups_[std::size_t(a)]), true);
    }
    server_.setHandler(app->panel.handler(), app->panel.admission());
    if (auto bound = server_.bind("127.0.0.1", 0)) port = *bound;
    serving_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Deliveries() {
    server_.stop();
    serving_.join();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Hands every account its messages, each from a thread of its own.
  void feed() {
    std::vector<std::thread> feeders;
    for (int a = 0; a < kAccounts; ++a) {
      feeders.emplace_back([this, a] {
        Account& account = *app->accounts.find(fmt::format("a{}", a));
        for (int i = 0; i < kMessagesPerAccount; ++i) {
          wa::IncomingMessage m;
          m.info.chat = groups_[std::size_t(a)];
          m.info.sender = wa::makeJid(memberPhone((i * 7) % kMembers), wa::kUserServer);
          m.info.isGroup = true;
          m.info.id = fmt::format("M{:016X}", ++serial_);
          m.info.pushName = "群友";
          m.content = wa::TextContent{kTexts[std::size_t(i) % kTexts.size()]};
          wa::Event event = std::move(m);
          while (!account.events.post(
              [this, &account, event] { app->connections.handleEvent(account, event); })) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& t : feeders) t.join();
  }
  // Until the work pool has had nothing to do for a while.
  void settle() {
    int quiet = 0;
    while (quiet < 40) {
      quiet = app->runtime.work.idle() ? quiet + 1 : 0;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<App> app;
  int port = 0;

 private:
  std::filesystem::path root_;
  RealClock clock_;
  wa::sim::Network* net_ = nullptr;
  std::vector<wa::Jid> groups_;
  PanelServer server_;
  std::thread serving_;
  std::atomic<std::uint64_t> serial_ = 0;
};

void BM_ModerationDeliveries(benchmark::State& state) {
  const bool log = state.range(0) != 0;
  Deliveries load(log);
  std::vector<double> cpu;
  std::vector<std::chrono::microseconds> latencies;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<bool> feeding = true;
      std::thread asker([&] {
        while (feeding) {
          if (auto took = getAccounts(load.port)) latencies.push_back(*took);
          std::this_thread::sleep_for(10ms);
        }
      });
      const double start = processCpuSeconds();
      load.feed();
      load.settle();
      load.app->moderation.flush();
      cpu.push_back(processCpuSeconds() - start);
      feeding = false;
      asker.join();
    }
  }
  std::size_t records = 0;
  for (const auto& account : load.app->accounts.all()) {
    if (ModerationLog* l = load.app->moderation.find(account->id)) {
      ModerationFilter all{.limit = kModerationPageMax};
      while (auto page = l->query(all)) {
        records += page->records.size();
        if (!page->next) break;
        all.before = page->next;
      }
    }
  }
  std::ranges::sort(latencies);
  auto at = [&](double q) {
    return latencies.empty()
               ? 0.0
               : double(latencies[std::size_t(q * double(latencies.size() - 1))].count());
  };
  std::ranges::sort(cpu);
  const double deliveries = double(kAccounts * kMessagesPerAccount);
  state.counters["cpu_us_per_delivery_min"] = cpu.front() * 1e6 / deliveries;
  state.counters["cpu_us_per_delivery_median"] = cpu[cpu.size() / 2] * 1e6 / deliveries;
  state.counters["records"] = double(records);
  state.counters["accounts_p50_us"] = at(0.5);
  state.counters["accounts_p99_us"] = at(0.99);
}

BENCHMARK(BM_ModerationDeliveries)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One log of 200,000 records, made once for every query case.
class FilledLog {
 public:
  FilledLog()
      : root_(std::filesystem::temp_directory_path() / ("bw-moderation-q-" + randToken(6))),
        runtime_(clock_),
        log_(clock_, [](std::string_view) {}) {
    std::filesystem::create_directories(root_);
    store = std::make_unique<ModerationLog>(moderationLogPath(root_, "a0"), "", log_, runtime_,
                                            runtime_.work);
    const std::int64_t now = unixMs(clock_.now());
    for (std::int64_t i = 0; i < kModerationKeptRows; ++i) {
      const std::string& text = kTexts[std::size_t(i * 7919) % kTexts.size()];
      const bool banned = text.find("代购") != std::string::npos;
      store->add(ModerationRecord{.at = now - (kModerationKeptRows - i) * 1000,
                                  .gid = std::to_string(1000 + i % 50),
                                  .group = "群",
                                  .member = std::to_string(8613700000000 + i % 1000),
                                  .memberName = "群友",
                                  .kind = banned ? "banned_word" : "reply",
                                  .ruleId = banned ? "ban" : "open",
                                  .detail = banned ? "代购" : "营业",
                                  .action = banned ? "delete" : "reply",
                                  .outcome = "done",
                                  .text = text + fmt::format(" #{}", i)});
      if ((i + 1) % 10000 == 0) (void)store->flush();
    }
    (void)store->flush();
  }
  ~FilledLog() {
    store.reset();
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::unique_ptr<ModerationLog> store;

 private:
  std::filesystem::path root_;
  RealClock clock_;
  Runtime runtime_;
  Log log_;
};

void BM_ModerationQuery(benchmark::State& state) {
  static FilledLog filled;
  ModerationFilter filter;
  switch (state.range(0)) {
    case 1:
      filter.text = "代购";
      break;
    case 2:
      filter.text = "从来没有人说过的话";
      break;
    case 3:
      filter.gid = "1010";
      filter.text = "营业";
      break;
    default:
      break;
  }
  std::size_t found = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = filled.store->query(filter);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    found = page ? page->records.size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["records"] = double(found);
  state.counters["ms_per_page"] = seconds * 1e3 / double(state.iterations());
}

BENCHMARK(BM_ModerationQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
