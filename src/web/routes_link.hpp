// Linking an account to WhatsApp: the QR code image (GET /api/a/{acc}/qr.png),
// phone pairing codes (POST /api/a/{acc}/pair_phone) and unlinking (POST
// /api/a/{acc}/unlink). All need a signed-in session; the handlers may run on
// many threads at once.
#pragma once

#include "core/tasks.hpp"
#include "web/panel.hpp"

namespace bw::web {

// `tasks` runs the unlinking, which outlasts its request. REQUIRES: `tasks`
// outlives the panel's serving.
void registerLinkRoutes(Panel& panel, Tasks& tasks);

}  // namespace bw::web
