// Apps starting at once on the real clock, with pages that open the status
// stream while the accounts start: every page sees every account's first QR code
// within a few seconds, however the start and the streams' snapshots interleave.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/sandbox.hpp"
#include "wa/sim/network.hpp"
#include "web/server.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "stress-token";

constexpr int kAccounts = 10;
constexpr int kPages = 6;

// Whether a page's stream carried "qr" for every account.
bool everyAccountShowedAQr(std::string_view got) {
  for (int i = 0; i < kAccounts; ++i) {
    std::string id = fmt::format(R"("id":"acc{}")", i);
    bool seen = false;
    for (auto at = got.find(id); at != std::string_view::npos; at = got.find(id, at + 1)) {
      auto end = got.find('\n', at);
      if (got.substr(at, end - at).contains(R"("state":"qr")")) seen = true;
    }
    if (!seen) return false;
  }
  return true;
}

// Builds an App with ten accounts on the real clock and the simulated network,
// serves it, and opens several status streams, one after the other, while the
// accounts start. Returns what went wrong: "" when every page saw every
// account's first QR code within `limit`.
std::string firstQrSeenByEveryPage(std::chrono::milliseconds limit, unsigned seed) {
  TempDir root;
  std::filesystem::create_directories(root / "data");
  RealClock clock;
  LogCapture logs;
  AppOptions options;
  options.root = root.path();
  for (int i = 0; i < kAccounts; ++i)
    options.config.accounts.push_back({fmt::format("acc{}", i), ""});
  options.config.panel = {"127.0.0.1", 0, "pw", std::string(kToken)};
  options.logSink = logs.sink();
  options.secretKeyFile = root / "secret.key";
  options.makeBackend = [](Clock& c, Log& log, const std::filesystem::path& dir) {
    return std::unique_ptr<wa::Backend>(std::make_unique<wa::sim::Network>(c, log, dir));
  };
  App app(clock, std::move(options));
  PanelServer server;
  server.setHandler(app.panel.handler());
  auto port = server.bind("127.0.0.1", 0);
  if (!port) return "bind failed";
  std::thread serving([&] { (void)server.serve(); });

  // The pages open their streams at random moments around the start.
  std::minstd_rand dice(seed);
  std::vector<std::unique_ptr<HttpConnection>> pages;
  std::string request = requestText(
      *port, "GET", "/api/events", {{"Authorization", "Bearer " + std::string(kToken)}}, "", false);
  for (int i = 0; i < kPages; ++i) {
    if (i == kPages / 2) app.start();
    std::this_thread::sleep_for(std::chrono::microseconds(dice() % 400));
    pages.push_back(std::make_unique<HttpConnection>(*port));
    pages.back()->send(request);
  }
  std::string missed;
  for (auto& page : pages) {
    if (!page->readUntil(everyAccountShowedAQr, limit)) {
      missed = page->received() + "\nlog:";
      for (const auto& line : logs.lines()) missed += "\n" + line;
      break;
    }
  }
  for (auto& page : pages) page->close();
  server.stop();
  serving.join();
  return missed;
}

TEST(AppStart, EveryPageSeesTheFirstQrCodesWhileAppsStartAtOnce) {
  constexpr int kAppsAtOnce = 2;
  constexpr int kRounds = 6;
  // Other work on the machine while the Apps start.
  std::atomic<bool> busy = true;
  std::thread load([&] {
    std::uint64_t x = 1;
    while (busy) x = x * 6364136223846793005u + 1442695040888963407u;
    EXPECT_NE(x, 0u);
  });
  std::string firstMiss;
  for (int round = 0; round < kRounds && firstMiss.empty(); ++round) {
    std::vector<std::string> missed(kAppsAtOnce);
    std::vector<std::thread> starts;
    for (int i = 0; i < kAppsAtOnce; ++i) {
      unsigned seed = static_cast<unsigned>(round * kAppsAtOnce + i + 1);
      starts.emplace_back([&missed, i, seed] { missed[i] = firstQrSeenByEveryPage(5s, seed); });
    }
    for (auto& t : starts) t.join();
    for (const auto& m : missed) {
      if (firstMiss.empty() && !m.empty()) firstMiss = fmt::format("round {}: {}", round, m);
    }
  }
  busy = false;
  load.join();
  EXPECT_EQ(firstMiss, "");
}

}  // namespace
}  // namespace bw::test
