// The activity statistics of one account on the message path and on an open
// statistics page:
//   BM_AddMsg                 one message counted (a speaker of a 10,000-member
//                             group, with a name)
//   BM_Report/<speakers>      the 14-day report of one group whose speakers all
//                             wrote on each of the last 7 days, written as the
//                             panel's answer (goal: at most 1 ms for 10,000)
//   BM_ReportAllGroups/<n>    the same for all groups, with a second group of a
//                             tenth of the speakers
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "content/activity.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace bw;
using namespace std::chrono_literals;

constexpr std::int64_t kGroup = 4123838552490907;
constexpr std::int64_t kSmallGroup = 412452247191113;
constexpr std::int64_t kFirstMember = 447710000000;

struct Scene {
  explicit Scene(std::int64_t speakers) {
    for (int day = 0; day < 7; ++day) {
      for (std::int64_t i = 0; i < speakers; ++i) {
        act.addMsg(kGroup, kFirstMember + i, fmt::format("群友{}", i));
        if (i % 10 == 0) act.addMsg(kSmallGroup, kFirstMember + i, "");
      }
      if (day < 6) clock.advance(24h);
    }
  }

  std::string answer(std::int64_t group) {
    std::string out;
    JsonWriter writer(out, /*escapeHtml=*/true);
    writeJson(writer, act.report(group, 14));
    return out;
  }

  ManualClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + 1h};
  Log log{clock};
  Activity act{std::filesystem::path("/nonexistent/activity-bench.json"), clock, log};
};

void BM_AddMsg(benchmark::State& state) {
  Scene scene(0);
  std::int64_t i = 0;
  for (auto _ : state) {
    scene.act.addMsg(kGroup, kFirstMember + (i++ % 10000), "群友");
  }
}
BENCHMARK(BM_AddMsg);

void BM_Report(benchmark::State& state) {
  Scene scene(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(scene.answer(kGroup));
  state.SetLabel(fmt::format("{} bytes", scene.answer(kGroup).size()));
}
BENCHMARK(BM_Report)->Arg(800)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ReportAllGroups(benchmark::State& state) {
  Scene scene(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(scene.answer(0));
}
BENCHMARK(BM_ReportAllGroups)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
