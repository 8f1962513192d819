// The desktop shell: what the program needs from the operating system's desktop
// side. One interface, one implementation per platform (posix/, windows/), chosen
// by the build. No product logic lives here: the shell opens the panel and calls
// the same functions the panel's API calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread_group.hpp"

namespace bw::desktop {

// Path of the running program file.
Result<std::filesystem::path> programFile();

// Whether the user's interface language is Chinese (any region).
bool systemLanguageIsChinese();

// Shows a start-up failure to the operator and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Process set-up that must happen before any thread starts (signal masks and the
// like).
void prepareProcess();

// Runs `onSignal` once, on the first interrupt or terminate signal (it starts
// the program's orderly end). Runs on a thread of `tasks` until then or until
// the group stops.
void watchSignals(ThreadGroup& tasks, std::function<void()> onSignal);

// One running instance per user. The first start holds the lock for the life of
// the process and serves "show the panel" requests from later starts.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Tries to take the lock. In restarted mode keeps trying every 300 ms for up to
  // 15 s while the previous instance ends. True when this process holds it.
  virtual bool acquire(Clock& clock, bool restarted) = 0;

  // Asks the instance holding the lock to show its panel: up to 20 tries, 150 ms
  // apart. True when the request was delivered.
  virtual bool handOver(Clock& clock) = 0;

  // Calls `showPanel` for every request of a later start, from a task of `tasks`.
  // REQUIRES: acquire() returned true.
  virtual void serve(ThreadGroup& tasks, std::function<void()> showPanel) = 0;
};

// `runtimeDir` empty: the platform's per-user place.
std::unique_ptr<SingleInstance> makeSingleInstance(std::filesystem::path runtimeDir = {});

// Starting with the user's session, in background mode. The state is read back
// from where it is stored, never cached.
[[nodiscard]] Result<void> autostartSet(bool on);
bool autostartEnabled();

// Starts the program file again with "/restarted", "/key=<startKey>" and
// `extraArgs`, runs `beforeExit` and ends this process with code 0. Returns (and
// this process keeps running) when the new process cannot be started.
void restartSelf(const std::string& startKey, const std::vector<std::string>& extraArgs,
                 const std::function<void()>& beforeExit);

// The panel window. Opens (or brings forward) the panel at `url`.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // Called once at start: keeps the URL and, unless in background mode, opens the panel.
  virtual void startUI(std::string url, bool background) = 0;
  virtual void openWindow() = 0;
};

std::unique_ptr<PanelWindow> makePanelWindow(Log& log);

}  // namespace bw::desktop
