// An account's moderation log (needs a signed-in session or the token):
//   GET
//   /api/a/{acc}/moderation?group=&member=&kind=&action=&outcome=&since=&until=&q=&limit=&before=
//     {"records":[...],"next":"<cursor>"}, newest first, `limit` (1 to 500,
//     default 100) at a time; "next" is left out on the last page. A filter
//     value that is not valid answers 400 with what is wrong.
//   GET /api/a/{acc}/moderation.csv?(the same filters)
//     every record that passes them (from the cursor on, when given; `limit`
//     does not cut the file), newest first, as "moderation-<acc>-<date>.csv":
//     UTF-8 with BOM, a header row, the operator's words for kinds, actions
//     and outcomes.
//   GET /api/a/{acc}/rules/hits
//     {"hits":[{"rule_id","today","week","month","last"}]} for every keyword
//     rule of the settings, in their order ("today" since local midnight, "week"
//     and "month" the last 7 and 30 days; "last" left out when none).
//   GET /api/a/{acc}/moderation/today
//     the actions done since local midnight, by action.
// The handlers may block on the database and run on many threads at once.
#pragma once

#include "content/moderation_log.hpp"
#include "core/clock.hpp"
#include "web/panel.hpp"

namespace bw::web {

// REQUIRES: `logs` and `clock` outlive the panel's serving.
void registerModerationRoutes(Panel& panel, ModerationLogs& logs, const Clock& clock);

}  // namespace bw::web
