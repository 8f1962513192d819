// The installer's two runs. Both talk to the user only through message boxes
// (none when silent) and return the process's exit code: 0 when they end
// normally, also when the user declines; 1 after an install error.
#pragma once

#include <filesystem>

#include "core/clock.hpp"
#include "setup/options.hpp"
#include "setup/texts.hpp"

namespace bw::setup {

struct Run {
  Options options;
  const Texts& text;
  std::filesystem::path self;  // the running installer's own file
  Clock& clock;
};

// Puts the carried program, its icon and a copy of the installer as the
// uninstaller into the install folder, with shortcuts and the uninstall entry.
int install(const Run& run);

// Removes what install made; the data folder and config.json stay unless the
// user chooses otherwise.
int uninstall(const Run& run);

// Asks a running main program to quit (its tray window's quit message) and gives
// it time to end, twice at most.
void stopRunning(Clock& clock);

}  // namespace bw::setup
