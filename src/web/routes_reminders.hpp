// The private-reminder editor's routes: the next date of each reminder (with the
// label of a lunar date), the status of each reminder's last attempt, and a
// preview of the message a reminder would send now. All need a signed-in
// session; the handlers may run on many threads at once.
#pragma once

#include "content/ai_writer.hpp"
#include "core/clock.hpp"
#include "outreach/reminders.hpp"
#include "web/panel.hpp"

namespace bw::web {

// REQUIRES: every argument outlives the panel's serving.
void registerReminderRoutes(Panel& panel, ReminderStatuses& statuses, const AIWriter& ai,
                            Clock& clock);

// "农历" and the month and day names of a lunar month 1 to 12 and day 1 to 30
// ("农历八月十五", "农历腊月三十"); empty outside that range.
std::string lunarLabel(int month, int day);

}  // namespace bw::web
