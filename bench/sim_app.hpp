// The options of a benchmark's App: a program folder of its own, accounts a0,
// a1, … on the simulated network, the panel on a free port and no log output.
#pragma once

#include <filesystem>
#include <memory>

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

}  // namespace bw::bench
