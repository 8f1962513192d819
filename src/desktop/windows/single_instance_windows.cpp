// One instance per Windows session: the named mutex "Local\BRWK-Panel-Instance".
// A later start finds the running instance's tray window and posts the
// show-panel message to it; the tray window (panel_window_windows.cpp) serves
// those requests, so serve() has nothing to start.
#include <windows.h>

#include "desktop/single_instance.hpp"
#include "desktop/windows/tray_protocol.hpp"
#include "winx/instance.hpp"

namespace bw::desktop {

namespace {

using namespace std::chrono_literals;

class WindowsSingleInstance final : public SingleInstance {
 public:
  bool acquire(Clock& clock, bool restarted) override {
    SteadyTime deadline = clock.steadyNow() + 15s;
    for (;;) {
      if (winx::AcquireMutex(kInstanceMutex)) return true;
      // A restarted start waits while the previous instance ends.
      if (!restarted || clock.steadyNow() >= deadline) return false;
      clock.sleepFor(300ms, {}, "instance lock");
    }
  }

  // Never waits for anyone: a start that finds no tray window (the running
  // instance is still starting or ending) simply ends, and a busy one gets the
  // request queued for when it answers again.
  bool handOver(Clock& clock) override {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (auto found = winx::FindWindow(kTrayWindowClass); found != 0)
        return PostMessageW(reinterpret_cast<HWND>(found), kShowPanelMessage, 0, 0) != 0;
      clock.sleepFor(150ms, {}, "instance hand-over");
    }
    return false;
  }

  void serve(ThreadGroup&, std::function<void()>) override {}
};

}  // namespace

std::unique_ptr<SingleInstance> makeSingleInstance(std::filesystem::path) {
  return std::make_unique<WindowsSingleInstance>();
}

}  // namespace bw::desktop
