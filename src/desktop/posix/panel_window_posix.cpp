// The panel on POSIX desktops, for now: the program announces where the panel is,
// at start (also in background mode, where it is the only sign of readiness) and
// whenever a later start asks for the panel. The start link itself carries the
// start key, a credential, and is never logged. There is no tray: the program
// ends by a signal, so the quit callback is not needed here.

#include "core/mutex.hpp"
#include "desktop/panel_window.hpp"

namespace bw::desktop {

namespace {

class PosixPanelWindow final : public PanelWindow {
 public:
  explicit PosixPanelWindow(Log& log) : log_(log) {}

  void startUI(std::string url, bool /*background*/) override {
    {
      MutexLock g(mu_);
      url_ = std::move(url);
    }
    openWindow();
  }

  void openWindow() override {
    std::string url;
    {
      MutexLock g(mu_);
      url = url_;
    }
    if (auto cut = url.find("/go?"); cut != std::string::npos) url.resize(cut + 1);
    log_.say("", "面板已就绪：{}", url);
  }

 private:
  Log& log_;
  Mutex mu_;
  std::string url_ BW_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<PanelWindow> makePanelWindow(PanelWindowContext context) {
  return std::make_unique<PosixPanelWindow>(context.log);
}

}  // namespace bw::desktop
