/*
 * Gets the panel listening, on a free port if the configured one cannot be had, and builds the
 * link that opens it with the start key.
 */
#include "app/startup.hpp"

namespace bw {

using namespace std::chrono_literals;

Result<int> listenPanel(App& app, PanelServer& server) {
  const std::string& host = app.config.panel.host;
  const int port = static_cast<int>(app.config.panel.port);
  auto bound = server.bind(host, port);
  // At most 40 waits of 250 ms, about 10 seconds in all; an ordinary start skips them.
  for (int retry = 0; !bound && app.restarted && retry < 40; ++retry) {
    app.clock.sleepFor(250ms, app.runtime.token(), "panel port");
    bound = server.bind(host, port);
  }
  if (bound) return bound;
  // Port 0 lets the system pick a free port; the result carries the real number.
  bound = server.bind(host, 0);
  if (!bound) return failf("面板启动失败：{}", bound.error());
  app.config.panel.port = *bound;
  (void)saveConfig(app.root, app.config);
  return bound;
}

std::string panelURL(const std::string& host, int port, const std::string& startKey) {
  // Wildcard addresses are for listening on and not for opening in a browser, so the link uses
  // loopback.
  std::string shown = (host == "0.0.0.0" || host == "::") ? std::string("127.0.0.1") : host;
  return "http://" + joinHostPort(shown, port) + "/go?k=" + startKey;
}

}  // namespace bw
