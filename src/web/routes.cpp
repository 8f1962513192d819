#include "web/routes.hpp"

#include "app/app.hpp"
#include "web/routes_ai.hpp"
#include "web/routes_media.hpp"

#include <cstdio>
#include <cstdlib>

namespace bw {

namespace web {

void mustHave(const Result<void>& plugged, std::string_view method, std::string_view pattern) {
  if (plugged) return;
  std::fprintf(stderr, "route %.*s %.*s: %s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), plugged.error().text.c_str());
  std::abort();
}

void plug(Panel& panel, std::string_view method, std::string_view pattern, Handler handler) {
  mustHave(panel.handle(method, pattern, std::move(handler)), method, pattern);
}

void plug(Panel& panel, std::string_view method, std::string_view pattern, AccountHandler handler) {
  mustHave(panel.handle(method, pattern, std::move(handler)), method, pattern);
}

}  // namespace web

void registerRoutes(App& app) {
  registerAccountRoutes(app);
  registerSettingsRoutes(app);
  registerBackupRoutes(app);
  registerLinkRoutes(app);
  registerGroupRoutes(app);
  registerSimRoutes(app);
  web::mustHave(web::registerMediaRoutes(app.panel, app.media, app.library), "media", "library");
  web::mustHave(web::addAIRoutes(app.panel, app.global, app.ai), "ai", "writer");
}

}  // namespace bw
