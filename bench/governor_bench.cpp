// What the send governor costs one send, on the real clocks (so the wall-clock
// reads are counted too):
//   BM_GovernorAdmit   SendGovernor::admit of a reply in a device's warm-up
//                      (the budget checks, the warm-up scaling, the count).
//   BM_AdmitSend       admitSend as the send gate's callers run it: the
//                      account's settings snapshot, the budgets, the clock,
//                      the governor.
//   BM_AdmitContended  admitSend from four threads on one account at once.
// The target is at most 2 µs of CPU per send. Incoming messages never reach
// the governor, so it adds nothing to their path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "account/account.hpp"
#include "actions/pacing.hpp"

namespace {

using namespace bw;

constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// An account on the real clocks, with no connection.
class Scene {
 public:
  Scene()
      : dir_(std::filesystem::temp_directory_path() / fmt::format("bw-governor-{}", ::getpid())),
        log_(clock_, [](std::string_view) {}),
        runtime_(clock_) {
    std::filesystem::create_directories(dir_);
    account = std::make_unique<Account>(AccountEnv{clock_, log_, runtime_, dir_, {}, nullptr},
                                        "bench", "bench");
    account->governor.setLinkedAt(clock_.now());
  }
  ~Scene() {
    runtime_.stop();
    account.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<Account> account;

 private:
  std::filesystem::path dir_;
  RealClock clock_;
  Log log_;
  Runtime runtime_;
};

void BM_GovernorAdmit(benchmark::State& state) {
  SendGovernor governor;
  RealClock clock;
  governor.setLinkedAt(clock.now());
  const SendBudget budget{kUnbounded / 100, kUnbounded / 100, kUnbounded / 100, kUnbounded / 100};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        governor.admit(SendPriority::Reply, SendChannel::Group, budget, clock.now()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GovernorAdmit);

// Moderation: it goes however many have gone, so the budget never runs out
// while the benchmark runs; it takes the same lock, roll-over check and count.
void BM_AdmitSend(benchmark::State& state) {
  static Scene* scene = nullptr;
  if (state.thread_index() == 0) scene = new Scene();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        admitSend(*scene->account, SendPriority::Moderation, SendChannel::Group));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete scene;
    scene = nullptr;
  }
}
BENCHMARK(BM_AdmitSend);
BENCHMARK(BM_AdmitSend)->Name("BM_AdmitContended")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
