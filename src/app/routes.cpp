/*
 * Wires the App's parts to the panel, one registration call per area, in a single pass without
 * branches. It holds no state of its own: each area sees just the parts passed to it here, so an
 * area that needs another part gets it by a change to its call.
 */
#include "app/routes.hpp"

#include "app/app.hpp"
#include "web/routes.hpp"
#include "web/routes_accounts.hpp"
#include "web/routes_activity.hpp"
#include "web/routes_ai.hpp"
#include "web/routes_backup.hpp"
#include "web/routes_groups.hpp"
#include "web/routes_leads.hpp"
#include "web/routes_link.hpp"
#include "web/routes_media.hpp"
#include "web/routes_moderation.hpp"
#include "web/routes_reminders.hpp"
#include "web/routes_settings.hpp"

namespace bw {

void registerRoutes(App& app) {
  // The restart callback keeps a reference to the App and calls it later, so the App must still
  // exist whenever a panel request can reach these routes.
  web::registerAccountRoutes(app.panel,
                             web::AccountRoutesParts{.accounts = app.accounts,
                                                     .config = app.config,
                                                     .root = app.root,
                                                     .dataDir = app.dataDir,
                                                     .startKey = app.startKey,
                                                     .lang = app.lang,
                                                     .runtime = app.runtime,
                                                     .restart = [&app] { app.restart(); }});
  web::registerSettingsRoutes(app.panel, app.global, app.accounts, app.clock, app.moderation);
  web::registerBackupRoutes(app.panel, app.accounts, app.global, app.clock);
  web::registerLinkRoutes(app.panel, app.connections, app.runtime.tasks);
  web::registerGroupRoutes(app.panel, app.media, app.runtime.tasks);
  // The lead stores are held through a pointer that is dereferenced here, so they must have been
  // created before the routes are registered.
  web::registerLeadRoutes(app.panel, *app.leads);
  web::mustHave(web::registerMediaRoutes(app.panel, app.media, app.library), "media", "library");
  web::mustHave(web::addAIRoutes(app.panel, app.global, app.ai), "ai", "writer");
  web::registerReminderRoutes(app.panel, app.reminderStatuses, app.ai, app.clock);
  web::registerActivityRoutes(app.panel);
  web::registerModerationRoutes(app.panel, app.moderation, app.clock);
}

}  // namespace bw
