// The options of a benchmark's App: a program folder of its own, accounts a0,
// a1, … on the simulated network, the panel on a free port and no log output;
// and the numbers and the wait the benchmarks on that network share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "wa/sim/network.hpp"

namespace bw::bench {

// `network` is set to the simulated network once the App makes it; it must
// outlive the App.
inline AppOptions simulatedAppOptions(const std::filesystem::path& root, int accounts,
                                      wa::sim::Network*& network) {
  AppOptions options;
  options.root = root;
  for (int i = 0; i < accounts; ++i) options.config.accounts.push_back({fmt::format("a{}", i), ""});
  options.config.panel = {"127.0.0.1", 0, "password", "token"};
  options.logSink = [](std::string_view) {};
  options.secretKeyFile = root / "secret.key";
  options.makeBackend = [&network](Clock& c, Log& log, const std::filesystem::path& dir) {
    auto made = std::make_unique<wa::sim::Network>(c, log, dir);
    network = made.get();
    return std::unique_ptr<wa::Backend>(std::move(made));
  };
  return options;
}

// The phone numbers of account `i` and of member `i` in the simulated world.
inline std::string accountPhone(int i) { return fmt::format("86138001380{:02}", i); }
inline std::string memberPhone(int i) { return fmt::format("86137000{:05}", i); }

// Polls `ready` every millisecond (the benchmark's own wall clock) until it
// holds or `limit` has passed; whether it held.
inline bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bw::bench
