// A flood of incoming group messages on ten linked accounts (the simulated
// network, the real clock), fed to each account's event executor as fast as it
// takes them, through frame translation up to the automation's entry point,
// where every tenth frame queues a reply at the account's send gate (which fills
// and then refuses, as a flood makes it):
//   frames_per_s           frames handed to the automation per second, all accounts
//   frames_per_s_per_core  the same per second of CPU time the process used
//   peak_threads           the most threads the process had during the flood
//   peak_resident_mb       the process's peak resident memory (VmHWM)
//   replies_waiting        replies waiting at the send gates at the end (each gate
//                          holds at most 1000; the rest were refused)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/send.hpp"
#include "app/app.hpp"
#include "connection/directory.hpp"
#include "core/tokens.hpp"
#include "sim_app.hpp"
#include "wa/sim/network.hpp"

namespace {

using namespace bw;
using bench::accountPhone;
using bench::memberPhone;
using bench::waitUntil;
using namespace std::chrono_literals;

constexpr int kAccounts = 10;
constexpr int kMembers = 50;

// A number from /proc/self/status ("Threads:", "VmHWM:").
long statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

class Flood {
 public:
  Flood() : root_(std::filesystem::temp_directory_path() / ("bw-flood-" + randToken(6))) {
    std::filesystem::create_directories(root_ / "data");
    AppOptions options = bench::simulatedAppOptions(root_, kAccounts, net_);
    options.frames.onEvent = [this](Account& account, Frame frame) {
      if (++frames_ % 10 == 0) {
        // The answer is not waited for, as the automation does not wait.
        (void)queueGroupMsg(account, frame.groupID, "收到，稍后回复",
                            Deadline(clock_, 20s, app_->runtime.token()), SendPriority::Reply);
      }
    };
    app_ = std::make_unique<App>(clock_, std::move(options));

    wa::sim::GroupSpec group;
    group.subject = "flood";
    for (int i = 0; i < kAccounts; ++i) {
      wa::sim::PhoneSpec phone;
      phone.number = accountPhone(i);
      phone.account = fmt::format("a{}", i);
      (void)net_->addPhone(phone);
      group.members.push_back({phone.number, true, false});
    }
    for (int i = 0; i < kMembers; ++i) {
      wa::sim::PhoneSpec phone;
      phone.number = memberPhone(i);
      (void)net_->addPhone(phone);
      group.members.push_back({phone.number, false, false});
    }
    group.creator = memberPhone(0);
    group_ = wa::makeJid(net_->createGroup(group).value(), wa::kGroupServer);

    app_->start();
    for (const auto& account : app_->accounts.all()) {
      Account& a = *account;
      waitUntil([&] { return a.status().qr; }, 10s);
      (void)net_->scanQr(a.id);
      waitUntil([&] { return a.status().connected; }, 10s);
      (void)a.updateSettings([&](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.managedGroups = {groupNumber(group_)};
        return next;
      });
      (void)groupInfo(a, groupNumber(group_), true);
    }
  }
  ~Flood() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Feeds `perAccount` messages to every account's executor, each account from
  // a thread of its own; returns once the automation has them all.
  void run(int perAccount) {
    const long target = frames_ + static_cast<long>(perAccount) * kAccounts;
    std::vector<std::thread> feeders;
    for (const auto& account : app_->accounts.all()) {
      feeders.emplace_back([this, &a = *account, perAccount] {
        for (int i = 0; i < perAccount; ++i) {
          wa::IncomingMessage m;
          m.info.chat = group_;
          m.info.sender = wa::makeJid(memberPhone(i % kMembers), wa::kUserServer);
          m.info.isGroup = true;
          m.info.id = fmt::format("F{:016X}", ++serial_);
          m.info.pushName = "member";
          m.content = wa::TextContent{"大家好，今天的活动几点开始？"};
          wa::Event event = std::move(m);
          while (!a.events.post([this, &a, event] { app_->connections.handleEvent(a, event); })) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& t : feeders) t.join();
    waitUntil([&] { return frames_ >= target; }, 600s);
  }

  long frames() const { return frames_; }
  long repliesWaiting() const {
    long n = 0;
    for (const auto& account : app_->accounts.all())
      n += static_cast<long>(account->sendGate.waiting());
    return n;
  }

 private:
  std::filesystem::path root_;
  RealClock clock_;
  wa::sim::Network* net_ = nullptr;
  std::unique_ptr<App> app_;
  wa::Jid group_;
  std::atomic<long> frames_ = 0;
  std::atomic<std::uint64_t> serial_ = 0;
};

void BM_Flood(benchmark::State& state) {
  const int perAccount = static_cast<int>(state.range(0));
  Flood flood;
  std::atomic<bool> sampling = true;
  std::atomic<long> peakThreads = 0;
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads.load(), statusField("Threads:"));
      std::this_thread::sleep_for(1ms);
    }
  });
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    auto wallStart = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    flood.run(perAccount);
    cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  }
  sampling = false;
  sampler.join();
  const double frames = static_cast<double>(perAccount) * kAccounts;
  state.counters["frames_per_s"] = frames / seconds;
  state.counters["frames_per_s_per_core"] = frames / cpu;
  state.counters["peak_threads"] = static_cast<double>(peakThreads.load());
  state.counters["peak_resident_mb"] = static_cast<double>(statusField("VmHWM:")) / 1024.0;
  state.counters["replies_waiting"] = static_cast<double>(flood.repliesWaiting());
}
BENCHMARK(BM_Flood)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
