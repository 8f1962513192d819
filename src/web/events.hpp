// GET /api/events: the status stream of one open page. It starts with a "status"
// event for every account (the snapshot, in configuration order), then carries
// what the hub publishes, and ": ping" every 25 seconds. It ends when the client
// goes away (noticed within a few seconds, or at the next write) or the server
// stops; its queue leaves the hub then.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "web/http.hpp"
#include "web/sse_hub.hpp"

namespace bw::web {

// The compact JSON of every account's current status, in configuration order.
using StatusSnapshot = std::function<std::vector<std::string>()>;

inline constexpr std::chrono::seconds kPingInterval{25};
// How often an idle stream looks whether its client is still there.
inline constexpr std::chrono::seconds kAliveCheckInterval{2};

// REQUIRES: `hub` and `clock` outlive the handler and every stream it starts.
Handler eventStream(SseHub& hub, Clock& clock, StatusSnapshot snapshot);

}  // namespace bw::web
