// The simulated network's answers that list group members, for a linked client
// in a world written straight to the network's file (so that building it costs
// nothing here). Every member is a phone of its own, so the world holds about
// groups × members phones:
//   BM_JoinedGroups/G/M  the client's joined groups, G groups of M members each,
//                        as the program loads them after connecting
//   BM_GroupInfo/M       one group of M members among as many phones, as the
//                        panel's member list asks for it
// Counter members_per_s: group memberships answered per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/tokens.hpp"
#include "wa/sim/network.hpp"

namespace {

using namespace bw;
using namespace std::chrono_literals;

constexpr std::string_view kAccountPhone = "8613800138000";

bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LinkedWorld {
 public:
  LinkedWorld(int groups, int members)
      : root_(std::filesystem::temp_directory_path() / ("bw-simbench-" + randToken(6))) {
    std::filesystem::create_directories(root_);
    wa::sim::SimWorld world;
    wa::sim::SimPhone own;
    own.number = std::string(kAccountPhone);
    own.account = "a0";
    world.phones.push_back(std::move(own));
    for (int g = 0; g < groups; ++g) {
      wa::sim::SimGroup group;
      group.id = fmt::format("120363{:012}", g);
      group.subject = fmt::format("群 {}", g);
      group.creator = std::string(kAccountPhone);
      group.members.push_back({std::string(kAccountPhone), true, true});
      for (int m = 0; m < members; ++m) {
        wa::sim::SimPhone phone;
        phone.number = fmt::format("86137{:08}", g * members + m);
        phone.lid = fmt::format("9{:014}", g * members + m);
        group.members.push_back({phone.number, false, false});
        world.phones.push_back(std::move(phone));
      }
      world.groups.push_back(std::move(group));
    }
    (void)writeFileAtomic(root_ / "simnet.json", wa::sim::worldText(world));
    net_ = std::make_unique<wa::sim::Network>(clock_, log_, root_);
    client_ = net_->newClient(net_->openStore("a0").value(), [](wa::Event) {}, {}).value();
    qr_ = client_->qrChannel().value();
    (void)client_->connect();
    waitUntil([&] { return !net_->currentQr("a0").empty(); }, 10s);
    (void)net_->scanQr("a0");
    waitUntil([&] { return client_->isLoggedIn(); }, 10s);
  }
  ~LinkedWorld() {
    client_->disconnect();
    client_.reset();
    net_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  wa::Client& client() { return *client_; }
  Deadline deadline() { return Deadline(clock_, 600s); }

 private:
  std::filesystem::path root_;
  RealClock clock_;
  Log log_{clock_, [](std::string_view) {}};
  std::unique_ptr<wa::sim::Network> net_;
  std::shared_ptr<wa::Client> client_;
  std::shared_ptr<wa::QrChannel> qr_;
};

void BM_JoinedGroups(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const int members = static_cast<int>(state.range(1));
  LinkedWorld world(groups, members);
  for (auto _ : state) {
    auto listed = world.client().joinedGroups(world.deadline());
    if (!listed || listed->size() != static_cast<std::size_t>(groups)) {
      state.SkipWithError("the joined groups did not come");
      return;
    }
  }
  state.counters["members_per_s"] = benchmark::Counter(
      static_cast<double>(groups) * (members + 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JoinedGroups)->Args({200, 500})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupInfo(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  LinkedWorld world(1, members);
  const wa::Jid group = wa::makeJid(fmt::format("120363{:012}", 0), wa::kGroupServer);
  for (auto _ : state) {
    auto info = world.client().groupInfo(world.deadline(), group);
    if (!info || info->participants.size() != static_cast<std::size_t>(members) + 1) {
      state.SkipWithError("the group's members did not come");
      return;
    }
  }
  state.counters["members_per_s"] =
      benchmark::Counter(members + 1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GroupInfo)->Arg(3201)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
