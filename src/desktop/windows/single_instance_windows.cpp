// One instance per Windows session: the named mutex "Local\BRWK-Panel-Instance".
// A later start finds the running instance's tray window and posts the
// show-panel message to it; the tray window (panel_window_windows.cpp) serves
// those requests, so serve() has nothing to start.
#include <windows.h>

#include "desktop/single_instance.hpp"
#include "desktop/windows/tray_protocol.hpp"
#include "winx/instance.hpp"
#include "winx/shell.hpp"

namespace bw::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotResponding =
    "Brasswick 已在运行，但暂时没有响应，请稍后再试。\n"
    "如果一直这样，请在任务管理器中结束 Brasswick 后重新打开。";
constexpr std::string_view kStillStarting =
    "Brasswick 已在运行（正在启动或正在退出），请稍后再打开。";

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

  // A start that cannot hand over says why before it ends, so that it never
  // looks as if nothing happened.
  bool handOver(Clock& clock) override {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (auto found = winx::FindWindow(kTrayWindowClass); found != 0) {
        auto window = reinterpret_cast<HWND>(found);
        if (IsHungAppWindow(window)) {
          winx::MsgBox("Brasswick", kNotResponding, MB_OK | MB_ICONWARNING);
          return false;
        }
        return PostMessageW(window, kShowPanelMessage, 0, 0) != 0;
      }
      clock.sleepFor(150ms, {}, "instance hand-over");
    }
    winx::MsgBox("Brasswick", kStillStarting, MB_OK | MB_ICONINFORMATION);
    return false;
  }

  void serve(ThreadGroup&, std::function<void()>) override {}
};

}  // namespace

std::unique_ptr<SingleInstance> makeSingleInstance(std::filesystem::path) {
  return std::make_unique<WindowsSingleInstance>();
}

}  // namespace bw::desktop
