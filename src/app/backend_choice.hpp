// Which WhatsApp backend the program runs on: the built-in simulated network in
// the demo mode, whose world is seeded once there are accounts to give phones
// to; otherwise the WhatsApp engine found beside the program, which starts when
// the first account connects.
#pragma once

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "config/config.hpp"

namespace bw {

struct BackendChoice {
  decltype(AppOptions::makeBackend) makeBackend;  // empty when no engine was found
  std::string missing;       // why there is no backend (the operator's note), else empty
  std::string badWaVersion;  // engine.waVersion of config.json when malformed (ignored)
};

// The simulated network when `simulate`, else the engine that `config` and the
// program's folder (or `root` when the program file is unknown) lead to.
BackendChoice chooseBackend(bool simulate, const Config& config, const std::filesystem::path& root);

// What the choice needs once the App exists: the simulated network's controls
// beside the product's routes, and log lines about a malformed engine.waVersion
// or a missing backend while accounts are configured.
void completeBackend(App& app, const BackendChoice& choice);

}  // namespace bw
