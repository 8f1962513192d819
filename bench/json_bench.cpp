// Decoding JSON text of hostile shape:
//   BM_ManyKeys/<keys>   one object of that many keys (a 1 MiB body holds about
//                        110 000); time per decode grows with the keys, not
//                        with their square (which took seconds at 110 000).
//   BM_DeepNesting       100 000 opening brackets: refused at the depth limit,
//                        so the time is that of the first levels.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace {

void BM_ManyKeys(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"end\":0}";
  for (auto _ : state) {
    auto json = bw::parseJson(text);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ManyKeys)->RangeMultiplier(4)->Range(1'000, 256'000);

void BM_DeepNesting(benchmark::State& state) {
  const std::string text(100'000, '[');
  for (auto _ : state) {
    auto json = bw::parseJson(text);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_DeepNesting);

}  // namespace

BENCHMARK_MAIN();
