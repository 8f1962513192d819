// An account's settings, the disconnection alert and the blacklist (all need a
// signed-in session): GET and PUT /api/a/{acc}/settings, GET and PUT /api/global,
// GET and POST /api/blacklist, GET /api/blacklist.csv, POST /api/blacklist/import
// (many numbers from a pasted list or CSV, answered line by line), DELETE
// /api/blacklist/{qq} and POST /api/blacklist/{qq}/sweep. The handlers may run on many threads at
// once.
#pragma once

#include "account/accounts.hpp"
#include "content/moderation_log.hpp"
#include "core/clock.hpp"
#include "global/global_store.hpp"
#include "web/panel.hpp"

namespace bw::web {

// A sweep's removals are recorded in `moderation`.
// REQUIRES: `global`, `accounts`, `clock` and `moderation` outlive the panel's serving.
void registerSettingsRoutes(Panel& panel, GlobalStore& global, const Accounts& accounts,
                            const Clock& clock, ModerationLogs& moderation);

}  // namespace bw::web
