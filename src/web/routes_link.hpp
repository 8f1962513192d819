// Linking an account to WhatsApp: the QR code image (GET /api/a/{acc}/qr.png),
// phone pairing codes (POST /api/a/{acc}/pair_phone) and unlinking (POST
// /api/a/{acc}/unlink). All need a signed-in session; the handlers may run on
// many threads at once.
#pragma once

#include "connection/connection.hpp"
#include "core/executor.hpp"
#include "web/panel.hpp"

namespace bw::web {

// `runner` runs the unlinking, which outlasts its request. REQUIRES: both
// outlive the panel's serving.
void registerLinkRoutes(Panel& panel, Connections& connections, Executor& runner);

}  // namespace bw::web
