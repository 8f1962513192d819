// The panel window: opens (or brings forward) the panel. Like the rest of the
// desktop side it holds no product logic; it only shows the panel that the
// program serves. One implementation per platform (posix/, windows/).
#pragma once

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

std::unique_ptr<PanelWindow> makePanelWindow(Log& log);

}  // namespace bw::desktop
