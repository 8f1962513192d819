#include "app/backend_choice.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app/engine_start.hpp"
#include "desktop/process.hpp"
#include "wa/engine/engine_backend.hpp"
#include "wa/sim/network.hpp"
#include "web/routes_sim.hpp"

namespace bw {

namespace fs = std::filesystem;

BackendChoice chooseBackend(bool simulate, const Config& config, const fs::path& root) {
  BackendChoice choice;
  if (simulate) {
    std::vector<std::string> ids;
    for (const auto& account : config.accounts) ids.push_back(account.id);
    choice.makeBackend = [ids](Clock& c, Log& log, const fs::path& dataDir) {
      auto network = std::make_unique<wa::sim::Network>(c, log, dataDir);
      if (!ids.empty()) {
        auto seeded = wa::sim::seedDemo(*network, ids);
        if (!seeded) {
          log.say("", "模拟网络：演示数据创建失败：{}", seeded.error());
        } else if (*seeded) {
          log.say("", "模拟网络：已创建演示数据");
        }
      }
      log.say("", "使用模拟网络运行（--simulate）");
      return std::unique_ptr<wa::Backend>(std::move(network));
    };
    return choice;
  }
  std::vector<std::string> engineArgs;
  if (const std::string& v = config.engine.waVersion; isWaVersion(v)) {
    engineArgs.push_back("--wa-version=" + v);
  } else if (!v.empty()) {
    choice.badWaVersion = v;
  }
  auto program = desktop::programFile();
  auto command =
      findEngine(engineFolders(program ? program->parent_path() : root), std::move(engineArgs));
  if (!command) {
    choice.missing = command.error().text;
    return choice;
  }
  choice.makeBackend = [command = std::move(*command)](Clock& c, Log& log,
                                                       const fs::path& dataDir) {
    return std::unique_ptr<wa::Backend>(
        std::make_unique<wa::engine::EngineBackend>(c, log, dataDir, command, engineStarter()));
  };
  return choice;
}

void completeBackend(App& app, const BackendChoice& choice) {
  if (auto* simulated = dynamic_cast<wa::sim::Network*>(app.backend.get())) {
    web::registerSimRoutes(app.panel, app.accounts, *simulated);
  }
  if (!choice.badWaVersion.empty()) {
    app.log.say("", "config.json 中的 engine.waVersion 格式不对（{}，应为 2.3000.数字），已忽略",
                choice.badWaVersion);
  }
  if (!app.backend && !app.config.accounts.empty()) {
    if (choice.missing.empty()) {
      app.log.say("", "没有可用的 WhatsApp 连接组件，账号不会连接；演示模式请加 --simulate 启动");
    } else {
      app.log.say("", "{}；演示模式请加 --simulate 启动", choice.missing);
    }
  }
}

}  // namespace bw
