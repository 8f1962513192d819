// Copying settings between accounts (POST /api/a/{acc}/copy), the backup
// download (GET /api/backup) and the restore upload (POST /api/restore). All need
// a signed-in session; the handlers may run on many threads at once.
#pragma once

#include "account/accounts.hpp"
#include "core/clock.hpp"
#include "global/global_store.hpp"
#include "web/panel.hpp"

namespace bw::web {

// REQUIRES: `accounts`, `global` and `clock` outlive the panel's serving.
void registerBackupRoutes(Panel& panel, const Accounts& accounts, GlobalStore& global,
                          const Clock& clock);

}  // namespace bw::web
