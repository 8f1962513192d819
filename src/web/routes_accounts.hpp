// Accounts, the account editor, the interface language and the app preferences
// (all need a signed-in session):
//   GET /api/accounts            every account's status
//   GET, PUT /api/config/accounts  the account list; a valid new list is saved to
//                                config.json and the program restarts
//   GET, PUT /api/lang           the interface language
//   GET, PUT /api/app            autostart, version and data folder
// The handlers keep no state of their own; they may run on many threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "account/accounts.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/lang.hpp"
#include "core/runtime.hpp"
#include "web/panel.hpp"

namespace bw::web {

// What the routes work on. REQUIRES: everything referred to outlives the panel's
// serving; `config` is not changed while serving.
struct AccountRoutesParts {
  const Accounts& accounts;
  const Config& config;                  // in force; the editor saves a changed copy
  const std::filesystem::path& root;     // the program folder, home of config.json
  const std::filesystem::path& dataDir;  // shown to the operator
  const std::string& startKey;           // handed to the page for the restart
  Lang& lang;
  Runtime& runtime;
  std::function<void()> restart;  // restarts the program, from a job of the runtime's task pool
};

void registerAccountRoutes(Panel& panel, AccountRoutesParts parts);

}  // namespace bw::web
