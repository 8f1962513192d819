// Error texts of the simulated network, written the way WhatsApp's own answers
// read, so the program's error handling meets what it would meet for real, each
// with its seam code (wa/errors.hpp).
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "wa/errors.hpp"

namespace bw::wa::sim {

// "info query returned status <code>: <condition>", the condition WhatsApp's
// name for the code (403 not-authorized, 404 item-not-found, 406
// not-acceptable, 409 conflict, 400 bad-request, 500 internal-server-error).
Error iqError(int code);
std::string_view iqCondition(int code);

// "context deadline exceeded"
Error deadlineExceeded();
// "context canceled"
Error canceled();
// "network closed"
Error closed();
// "websocket not connected"
Error notConnected();
// "the store doesn't contain a device JID"
Error notLoggedIn();
// "message send refused: server returned status <code>: <condition>"
Error sendRefused(int code);

}  // namespace bw::wa::sim
