// The program-wide state: folders, configuration, start key, clock, log, language
// and the task runner; later subsystems add what they own. main() builds the real
// one; a test builds its own over a temporary folder and a manual clock. Values set
// before tasks start are read without locks afterwards. Destroying the App stops
// and joins every task first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/lang.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"

namespace bw {

struct AppOptions {
  std::filesystem::path root;  // program folder; the data folder is root/"data"
  Config config;
  std::string startKey;  // empty: a new random one
  bool background = false;
  bool restarted = false;
  Log::Sink logSink;                      // empty: standard output
  std::function<bool()> systemIsChinese;  // empty: never
};

class App {
 public:
  App(Clock& clock, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Clock& clock;
  Log log;
  const std::filesystem::path root;
  const std::filesystem::path dataDir;
  Config config;  // panel.port may change while listening starts, then constant
  const std::string startKey;
  const bool background;
  const bool restarted;
  Lang lang;
  Tasks tasks;  // last: stopped first
};

}  // namespace bw
