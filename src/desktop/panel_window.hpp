// The panel window: opens (or brings forward) the panel, and on Windows keeps
// the tray icon with its menu for the life of the process. Like the rest of the
// desktop side it holds no product logic; it only shows the panel that the
// program serves and calls back for what the program does. One implementation
// per platform (posix/, windows/).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/log.hpp"

namespace bw::desktop {

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // Called once at start: keeps the URL and, unless in background mode, opens the panel.
  virtual void startUI(std::string url, bool background) = 0;
  virtual void openWindow() = 0;
};

struct PanelWindowContext {
  Log& log;
  std::filesystem::path dataDir;          // browser profiles live in its "window" folder
  std::function<std::string()> language;  // "zh" or "en", read at each use
  std::function<void()> quit;             // ends the program the orderly way
};

std::unique_ptr<PanelWindow> makePanelWindow(PanelWindowContext context);

}  // namespace bw::desktop
