// The group send path without its waits, on an account whose group (500
// members, a tenth of them shown only by a LID) is cached:
//   BM_PrepareGroupSend   sends prepared per second: parse the CQ codes, resolve
//                         the mentions against the member list, build the
//                         message; `bytes_per_send` is the heap a prepared send
//                         holds while it waits at the send gate.
//   BM_QueuedSends        memory per send queued at the gate: 200 prepared sends
//                         waiting their turn (no thread waits with them), as heap
//                         growth per send; and the threads the runtime made.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "account/account.hpp"
#include "actions/pacing.hpp"
#include "actions/send.hpp"
#include "connection/directory.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace bw;

constexpr int kMembers = 500;

// Bytes of heap in use, as malloc counts them.
std::int64_t heapInUse() { return static_cast<std::int64_t>(::mallinfo2().uordblks); }

std::string memberNumber(int i) { return fmt::format("86137{:08}", i); }

// An account with one cached group and no connection.
class Scene {
 public:
  Scene()
      : dir_(std::filesystem::temp_directory_path() / fmt::format("bw-bench-{}", ::getpid())),
        clock(SysTime(std::chrono::seconds(1'773'000'000))),
        log_(clock, [](std::string_view) {}),
        runtime(clock) {
    std::filesystem::create_directories(dir_);
    account = std::make_unique<Account>(AccountEnv{clock, log_, runtime, dir_, {}, nullptr},
                                        "bench", "bench");
    wa::GroupInfo info;
    info.jid = wa::makeJid("120363000000000001", wa::kGroupServer);
    info.name = "bench";
    for (int i = 0; i < kMembers; ++i) {
      wa::GroupParticipant m;
      m.phoneNumber = wa::makeJid(memberNumber(i), wa::kUserServer);
      m.lid = wa::makeJid(fmt::format("2{:014}", i), wa::kLidServer);
      bool hidden = i % 10 == 9;
      m.jid = hidden ? m.lid : m.phoneNumber;
      if (hidden) m.phoneNumber = {};
      info.participants.push_back(m);
    }
    gid = rememberGroup(*account, info);
  }
  ~Scene() {
    runtime.stop();
    account.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  ManualClock clock;
  Log log_;
  Runtime runtime;
  std::unique_ptr<Account> account;
  std::int64_t gid = 0;
};

// A text like the automation's: a welcome with three mentions (one of a member
// shown only by a LID, one of somebody not in the group) and a qq=all.
std::string welcome() {
  return fmt::format(
      "[CQ:at,qq=all] 欢迎 [CQ:at,qq={}] [CQ:at,qq={}] 和 [CQ:at,qq=8613999999999] 加入本群！"
      "今晚八点直播，记得准时来看，有问题请私信管理员。",
      memberNumber(250), fmt::format("2{:014}", 499));
}

struct Prepared {
  ParsedOut parsed;
  wa::Content message;
};

Prepared prepare(Account& account, std::int64_t gid, std::string_view text) {
  Prepared p;
  p.parsed = parseOut(text, groupMembers(account, gid));
  p.message = textMessage(p.parsed);
  return p;
}

void BM_PrepareGroupSend(benchmark::State& state) {
  Scene scene;
  const std::string text = welcome();
  std::int64_t held = 0;
  {
    std::int64_t before = heapInUse();
    Prepared p = prepare(*scene.account, scene.gid, text);
    held = heapInUse() - before;
    benchmark::DoNotOptimize(p);
  }
  for (auto _ : state) {
    Prepared p = prepare(*scene.account, scene.gid, text);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sends_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_send"] =
      static_cast<double>(held) + sizeof(Prepared) + text.size();  // + the caller's text
}
BENCHMARK(BM_PrepareGroupSend);

void BM_QueuedSends(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  const std::string text = welcome();
  double perSend = 0;
  double threads = 0;
  for (auto _ : state) {
    Scene scene;
    auto probe = scene.clock.addIdleProbe([&] { return scene.runtime.idle(); });
    std::atomic<int> passed = 0;
    std::vector<Future<Result<void>>> results;
    std::int64_t before = heapInUse();
    for (int i = 0; i < queued; ++i) {
      results.push_back(
          pace(*scene.account, scene.account->deadline(std::chrono::hours(24)),
               [&passed, p = prepare(*scene.account, scene.gid, text)]() -> Result<void> {
                 benchmark::DoNotOptimize(p);
                 ++passed;
                 return {};
               }));
    }
    perSend = static_cast<double>(heapInUse() - before) / queued;
    while (passed < queued) scene.clock.advance(kSendGap);
    threads =
        static_cast<double>(scene.runtime.work.peakThreads() + scene.runtime.tasks.peakThreads());
  }
  state.counters["heap_bytes_per_queued_send"] = perSend;
  state.counters["runtime_threads"] = threads;
}
BENCHMARK(BM_QueuedSends)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
