// Brasswick's entry: brings the subsystems up in order, then serves the panel
// until the process ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/backend_choice.hpp"
#include "app/command_line.hpp"
#include "app/startup.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/thread_group.hpp"
#include "core/tokens.hpp"
#include "desktop/panel_window.hpp"
#include "desktop/process.hpp"
#include "desktop/restart.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/system_language.hpp"
#include "web/server.hpp"

namespace {

// How long the program waits for running work when it ends.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

}  // namespace

int main(int argc, char** argv) {
  using namespace bw;
  namespace fs = std::filesystem;
  desktop::prepareProcess();

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(args);

  std::error_code ec;
  fs::path root = findRoot(desktop::programFile(), fs::current_path(ec));

  RealClock clock;
  auto instance = desktop::makeSingleInstance();
  if (!instance->acquire(clock, cl.restarted)) {
    instance->handOver(clock);
    return 0;
  }

  auto config = loadConfig(root);
  if (!config) desktop::fatal(config.error().text);

  if (auto made = createPrivateFolder(root / "data"); !made) {
    desktop::fatalf("无法创建 data 目录：{}", made.error());
  }

  BackendChoice backend = chooseBackend(cl.simulate, *config, root);

  // Ends the process the orderly way (see the end of main); set once the App
  // and the panel server exist. A restart first starts the new process.
  std::function<void()> quit;
  std::vector<std::string> restartArgs;
  if (cl.simulate) restartArgs.push_back("--simulate");
  auto restart = [&quit, &restartArgs](const std::string& startKey) {
    if (desktop::startAgain(startKey, restartArgs)) quit();
  };
  std::string startKey = cl.startKey.empty() ? randToken(18) : cl.startKey;

  // Program-wide data and one account per configured account.
  App app(clock, AppOptions{.root = root,
                            .config = std::move(*config),
                            .startKey = startKey,
                            .background = cl.background,
                            .restarted = cl.restarted,
                            .logSink = {},
                            .systemIsChinese = desktop::systemLanguageIsChinese,
                            .secretKeyFile = {},
                            .restart = [&restart, startKey] { restart(startKey); },
                            .makeBackend = std::move(backend.makeBackend),
                            .backendMissing = backend.missing,
                            .frames = {},
                            .logFrames = cl.simulate});

  completeBackend(app, backend);

  PanelServer server;
  auto port = listenPanel(app, server);
  if (!port) desktop::fatal(port.error().text);

  app.start();
  app.runtime.timers.every(ThreadPool::kTrimEvery, ThreadPool::kTrimEvery, "handler thread trim",
                           app.runtime.work, [&server] { server.trimThreads(); });
  // Long-lived loops that wait on the system rather than on work: the signal
  // watcher, the hand-over listener, the panel window. Stopped before the App.
  ThreadGroup shell;
  std::atomic<bool> quitting = false;
  quit = [&app, &server, &quitting] {
    quitting = true;
    // Requests that wait on work end first, so the server can let go of them.
    app.runtime.requestStop();
    server.stop();
  };
  desktop::watchSignals(shell, quit);

  auto window = desktop::makePanelWindow({.log = app.log,
                                          .dataDir = app.dataDir,
                                          .language = [&app] { return app.lang.current(); },
                                          .quit = quit});
  std::string url = panelURL(app.config.panel.host, *port, app.startKey);
  shell.spawn([&window, url, background = app.background](std::stop_token) {
    window->startUI(url, background);
  });
  instance->serve(shell, [&window] { window->openWindow(); });

  server.setHandler(app.panel.handler(), app.panel.admission());
  if (auto served = server.serve(); !served && !quitting) {
    app.log.bufferWith({});
    desktop::fatalf("面板运行出错：{}", served.error());
  }
  // The orderly end: whatever has not ended within the grace is abandoned.
  shell.stop();
  if (!app.shutdown(kShutdownGrace)) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}