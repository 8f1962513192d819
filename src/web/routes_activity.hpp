// The activity report of an account over the last 14 days, for one group or all
// (GET /api/a/{acc}/activity?gid=...), and its day rows as a CSV file (GET
// /api/a/{acc}/activity.csv?gid=...). Needs a signed-in session; any thread.
#pragma once

#include "web/panel.hpp"

namespace bw::web {

void registerActivityRoutes(Panel& panel);

}  // namespace bw::web
