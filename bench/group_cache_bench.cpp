// Memory of the group cache when ten linked accounts all see the same 200
// groups of 500 members (the simulated network, the real clock). The members are
// either the same 490 people in every group (each group with an owner and an
// admin of its own), or 490 people of its own in each group (98,000 people in
// all, whom every account's session store learns by LID and phone number):
//   BM_LinkedWorld/0 (the same people), BM_LinkedWorld/1 (people of their own)
//     resident_unlinked_mb  resident memory with the world loaded, no account linked
//     resident_linked_mb    once every account is linked and has its group list
//     peak_resident_mb      the process's peak resident memory (VmHWM)
//     resident_linked_trimmed_mb  the same once the allocator gave back what it keeps free
//     heap_unlinked_mb, heap_linked_mb  heap in use at those two points
//     bytes_per_membership  (linked - unlinked) resident bytes per account's membership
//   BM_DirectoryOnly (the same groups remembered straight into ten accounts' caches)
//     heap_bytes_per_membership  heap bytes the caches hold per account's membership
//     one_account_bytes_per_membership  the same with one account
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "connection/directory.hpp"
#include "core/files.hpp"
#include "core/tokens.hpp"
#include "sim_app.hpp"
#include "support/manual_clock.hpp"
#include "wa/sim/network.hpp"
#include "wa/sim/world.hpp"

namespace {

using namespace bw;
using namespace std::chrono_literals;

constexpr int kAccounts = 10;
constexpr int kGroups = 200;
constexpr int kMembers = 500;  // the accounts among them
constexpr double kMemberships = double{kAccounts} * kGroups * kMembers;

// A number of kB from /proc/self/status ("VmRSS:", "VmHWM:").
long statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

double residentMb() { return static_cast<double>(statusField("VmRSS:")) / 1024.0; }

// Heap bytes in use (large blocks included), after giving back what the
// allocator keeps free.
double heapBytes() {
  malloc_trim(0);
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string accountPhone(int i) { return fmt::format("86138001380{:02}", i); }
enum People { kSamePeople, kOwnPeople };

// The i-th member of a group besides the accounts.
std::string memberPhone(People people, int group, int i) {
  if (people == kSamePeople) return fmt::format("8613700{:06}", i);
  return fmt::format("8613{:03}{:06}", group, i);
}
// The owner among them; the next one is an admin.
int ownerOf(People people, int group) {
  return people == kSamePeople ? group % (kMembers - kAccounts - 1) : 0;
}
std::string lidOf(const std::string& phone) { return "2" + phone.substr(2) + "7"; }
std::string groupId(int g) { return fmt::format("120363{:012}", g); }

wa::sim::SimWorld world(People people) {
  wa::sim::SimWorld w;
  auto addPhone = [&](std::string number, std::string account) {
    wa::sim::SimPhone p;
    p.lid = lidOf(number);
    p.number = std::move(number);
    p.pushName = "P";
    p.account = std::move(account);
    w.phones.push_back(std::move(p));
  };
  for (int i = 0; i < kAccounts; ++i) addPhone(accountPhone(i), fmt::format("a{}", i));
  for (int g = 0; g < kGroups; ++g) {
    wa::sim::SimGroup group;
    group.id = groupId(g);
    group.subject = fmt::format("群 {}", g);
    const int owner = ownerOf(people, g);
    group.creator = memberPhone(people, g, owner);
    for (int i = 0; i < kAccounts; ++i) group.members.push_back({accountPhone(i), i == 0, false});
    for (int i = 0; i < kMembers - kAccounts; ++i) {
      if (people == kOwnPeople || g == 0) addPhone(memberPhone(people, g, i), "");
      group.members.push_back({memberPhone(people, g, i), i == owner + 1, i == owner});
    }
    w.groups.push_back(std::move(group));
  }
  return w;
}

class LinkedWorld {
 public:
  explicit LinkedWorld(People people)
      : root_(std::filesystem::temp_directory_path() / ("bw-gcache-" + randToken(6))) {
    std::filesystem::create_directories(root_ / "data");
    (void)writeFileAtomic(root_ / "data" / "simnet.json", wa::sim::worldText(world(people)));
    AppOptions options = bench::simulatedAppOptions(root_, kAccounts, net_);
    app_ = std::make_unique<App>(clock_, std::move(options));
    app_->start();
    for (const auto& account : app_->accounts.all()) {
      waitUntil([&] { return account->status().qr; }, 30s);
    }
  }
  ~LinkedWorld() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Links every account, one after the other, each until its group list is in.
  bool link() {
    for (const auto& account : app_->accounts.all()) {
      Account& a = *account;
      if (!net_->scanQr(a.id)) return false;
      if (!waitUntil([&] { return a.status().connected; }, 30s)) return false;
      auto loaded = [&] {
        MutexLock g(a.mu);
        return a.wa.ginfo.size() == kGroups;
      };
      // The load after connecting may run out of time on a busy machine; then
      // the list is asked for again.
      for (int tries = 0; !waitUntil(loaded, 60s) && tries < 3; ++tries) (void)loadGroups(a);
      if (!loaded()) return false;
    }
    return true;
  }

 private:
  std::filesystem::path root_;
  RealClock clock_;
  wa::sim::Network* net_ = nullptr;
  std::unique_ptr<App> app_;
};

void BM_LinkedWorld(benchmark::State& state) {
  for (auto _ : state) {
    LinkedWorld world(static_cast<People>(state.range(0)));
    std::this_thread::sleep_for(1s);
    // The bench's own copy of the world is gone; what it left free goes back first.
    double heapUnlinked = heapBytes();
    double unlinked = residentMb();
    if (!world.link()) {
      state.SkipWithError("an account did not link or load its groups");
      return;
    }
    std::this_thread::sleep_for(1s);
    double linked = residentMb();
    double heapLinked = heapBytes();
    state.counters["resident_unlinked_mb"] = unlinked;
    state.counters["resident_linked_mb"] = linked;
    state.counters["resident_linked_trimmed_mb"] = residentMb();
    state.counters["heap_unlinked_mb"] = heapUnlinked / 1024 / 1024;
    state.counters["heap_linked_mb"] = heapLinked / 1024 / 1024;
    state.counters["peak_resident_mb"] = static_cast<double>(statusField("VmHWM:")) / 1024.0;
    state.counters["bytes_per_membership"] = (linked - unlinked) * 1024 * 1024 / kMemberships;
  }
}
BENCHMARK(BM_LinkedWorld)
    ->Arg(kSamePeople)
    ->Arg(kOwnPeople)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The groups as WhatsApp lists them to every account.
std::vector<wa::GroupInfo> groupInfos(People people) {
  std::vector<wa::GroupInfo> out;
  for (int g = 0; g < kGroups; ++g) {
    wa::GroupInfo info;
    info.jid = wa::makeJid(groupId(g), wa::kGroupServer);
    info.name = fmt::format("群 {}", g);
    const int owner = ownerOf(people, g);
    info.owner = wa::makeJid(memberPhone(people, g, owner), wa::kUserServer);
    for (int i = 0; i < kMembers; ++i) {
      const int other = i - kAccounts;
      std::string phone = i < kAccounts ? accountPhone(i) : memberPhone(people, g, other);
      wa::GroupParticipant m;
      m.jid = wa::makeJid(phone, wa::kUserServer);
      m.phoneNumber = m.jid;
      m.lid = wa::makeJid(lidOf(phone), wa::kLidServer);
      m.isAdmin = i == 0 || other == owner || other == owner + 1;
      m.isSuperAdmin = other == owner;
      info.participants.push_back(std::move(m));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Heap bytes per membership that `accounts` accounts' caches hold for the groups.
double directoryBytes(int accounts, People people) {
  ManualClock clock(SysTime(std::chrono::seconds(1'773'000'000)));
  Log log(clock, [](std::string_view) {});
  Runtime runtime(clock, RuntimeLimits{1, 1});
  auto dir = std::filesystem::temp_directory_path() / ("bw-gdir-" + randToken(6));
  MemberTables tables;
  std::vector<std::unique_ptr<Account>> all;
  for (int i = 0; i < accounts; ++i) {
    all.push_back(std::make_unique<Account>(AccountEnv{clock, log, runtime, dir, {}, &tables},
                                            fmt::format("a{}", i), ""));
  }
  const double base = heapBytes();
  {
    auto infos = groupInfos(people);
    for (auto& a : all) {
      for (const auto& info : infos) rememberGroup(*a, info);
    }
  }
  const double held = heapBytes() - base;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return held / (static_cast<double>(accounts) * kGroups * kMembers);
}

void BM_DirectoryOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["heap_bytes_per_membership"] = directoryBytes(kAccounts, kOwnPeople);
    state.counters["one_account_bytes_per_membership"] = directoryBytes(1, kOwnPeople);
  }
}
BENCHMARK(BM_DirectoryOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
