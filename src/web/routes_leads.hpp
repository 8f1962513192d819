// The lead log of an account (needs a signed-in session): GET /api/a/{acc}/leads
// answers the records, newest first; GET /api/a/{acc}/leads.csv the same as a
// CSV file; DELETE /api/a/{acc}/leads empties the log
// ({"ok":true}, or 500 with the write error). The handlers may run on many
// threads at once.
#pragma once

#include "automation/leads.hpp"
#include "web/panel.hpp"

namespace bw::web {

// REQUIRES: `leads` outlives the panel's serving.
void registerLeadRoutes(Panel& panel, LeadStores& leads);

}  // namespace bw::web
