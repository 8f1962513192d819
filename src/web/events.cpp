#include "web/events.hpp"

#include <algorithm>

namespace bw::web {

namespace {

void runStream(StreamWriter& out, SseHub& hub, Clock& clock, const StatusSnapshot& snapshot) {
  // Subscribe before taking the snapshot: a change published in between then
  // reaches the page twice (harmless, events carry whole records) instead of
  // never, which would leave the page on a stale state until the next change.
  auto subscription = hub.subscribe();
  std::string first;
  if (snapshot) {
    for (const auto& status : snapshot()) first += SseHub::formatEvent("status", status);
  }
  if (!first.empty() && !out.write(first)) return;
  std::stop_token stop = out.stop();
  SteadyTime nextPing = clock.steadyNow() + kPingInterval;
  while (!stop.stop_requested()) {
    SteadyTime until = std::min(nextPing, clock.steadyNow() + kAliveCheckInterval);
    auto messages = subscription->next(clock, until, stop);
    if (stop.stop_requested()) return;
    for (const auto& message : messages) {
      if (!out.write(*message)) return;
    }
    SteadyTime now = clock.steadyNow();
    if (now >= nextPing) {
      if (!out.write(": ping\n\n")) return;
      while (nextPing <= now) nextPing += kPingInterval;
    } else if (messages.empty() && !out.alive()) {
      return;
    }
  }
}

}  // namespace

Handler eventStream(SseHub& hub, Clock& clock, StatusSnapshot snapshot) {
  return [&hub, &clock, snapshot = std::move(snapshot)](Request&, Response& res) {
    res.status = 200;
    res.headers.set("Content-Type", "text/event-stream");
    res.headers.set("Cache-Control", "no-cache");
    res.body.clear();
    res.stream = [&hub, &clock, snapshot](StreamWriter& out) {
      runStream(out, hub, clock, snapshot);
    };
  };
}

}  // namespace bw::web
