// The WhatsApp engine process, with the fake WhatsApp of its tests in place of
// Baileys' socket (no network):
//   BM_EngineCallRoundTrip   one seam call that does no network work (the joined
//                            groups of an account without a device, which the
//                            engine refuses at once) from the C++ client through
//                            the pipe, the engine and back; p50_us and p99_us are
//                            the median and the 99th percentile of all calls.
//                            Goal: p99 at most 1 ms.
//   BM_EngineMemory          the engine's resident memory (rss_mb) with 10
//                            accounts connected and idle (each showing QR
//                            codes). Goal: at most 150 MB.
// Needs Node and engine/node_modules (scripts/setup installs both).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/engine_start.hpp"
#include "core/log.hpp"
#include "wa/engine/engine_backend.hpp"

namespace {

using namespace bw;
using namespace std::chrono_literals;

const std::filesystem::path kEngine =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "engine";

// A backend over a fresh engine with the fake WhatsApp, in a folder of its own.
class Scene {
 public:
  Scene()
      : dir_(std::filesystem::temp_directory_path() /
             fmt::format("bw-engine-bench-{}", ::getpid())),
        log_(clock, [](std::string_view) {}) {
    std::filesystem::create_directories(dir_);
    auto command =
        findEngine({kEngine}, {"--socket=" + (kEngine / "test" / "fake-socket.js").string()});
    if (!command) {
      error = command.error().text;
      return;
    }
    backend =
        std::make_unique<wa::engine::EngineBackend>(clock, log_, dir_, *command, engineStarter());
  }
  ~Scene() {
    backend.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<wa::Client> client(const std::string& id) {
    auto store = backend->openStore(id).value();
    return backend->newClient(store, [](const wa::Event&) {}, {}).value();
  }

  std::filesystem::path dir_;
  RealClock clock;
  Log log_;
  std::string error;
  std::unique_ptr<wa::engine::EngineBackend> backend;
};

// Resident memory of a process in MB, from /proc.
double residentMb(long pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_EngineCallRoundTrip(benchmark::State& state) {
  Scene scene;
  if (!scene.error.empty()) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  auto client = scene.client("bench");
  // The first call starts the engine.
  (void)client->joinedGroups(Deadline(scene.clock, 30s));
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = client->joinedGroups(Deadline(scene.clock, 5s));
    auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(answer);
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_EngineCallRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_EngineMemory(benchmark::State& state) {
  Scene scene;
  if (!scene.error.empty()) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  std::vector<std::shared_ptr<wa::Client>> clients;
  std::vector<std::shared_ptr<wa::QrChannel>> channels;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(scene.client(fmt::format("a{}", i)));
    channels.push_back(clients.back()->qrChannel().value());
    (void)clients.back()->connect();
  }
  for (auto& qr : channels) (void)qr->next();
  double rss = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // let the engine settle after start-up
    rss = residentMb(scene.backend->link().processId());
  }
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_EngineMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
