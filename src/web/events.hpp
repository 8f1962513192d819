// GET /api/events: the status stream of one open page. It starts with a "status"
// event for every account (the snapshot, in configuration order), then carries
// what the hub publishes, pings included. It holds no thread while it waits:
// the server pulls it when the hub has something for it. It ends when the
// client goes away or the server stops; its queue leaves the hub then.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "web/http.hpp"
#include "web/sse_hub.hpp"

namespace bw::web {

// The compact JSON of every account's current status, in configuration order.
using StatusSnapshot = std::function<std::vector<std::string>()>;

// How often the program pings every open stream (SseHub::ping).
inline constexpr std::chrono::seconds kPingInterval{25};

// The key under which an account's status supersedes its earlier ones in a
// page's queue.
std::string statusKey(std::string_view accountId);

// REQUIRES: `hub` outlives the handler and every stream it starts.
Handler eventStream(SseHub& hub, StatusSnapshot snapshot);

}  // namespace bw::web
