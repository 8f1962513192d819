#include "app/app.hpp"

#include "core/tokens.hpp"

namespace bw {

App::App(Clock& c, AppOptions options)
    : clock(c),
      log(c, std::move(options.logSink)),
      root(options.root),
      dataDir(options.root / "data"),
      config(std::move(options.config)),
      startKey(options.startKey.empty() ? randToken(18) : options.startKey),
      background(options.background),
      restarted(options.restarted),
      lang(dataDir, options.systemIsChinese ? std::move(options.systemIsChinese)
                                            : std::function<bool()>([] { return false; })) {}

App::~App() { tasks.stop(); }

}  // namespace bw
