#include "web/events.hpp"

#include <memory>

namespace bw::web {

namespace {

class EventSource final : public BodySource {
 public:
  EventSource(SseHub& hub, const StatusSnapshot& snapshot)
      // Subscribe before taking the snapshot: a change published in between
      // then reaches the page twice (harmless, events carry whole records)
      // instead of never, which would leave the page on a stale state until
      // the next change.
      : subscription_(hub.subscribe()) {
    if (snapshot) {
      for (const auto& status : snapshot()) first_ += SseHub::formatEvent("status", status);
    }
  }

  Pull pull(std::string& out, const Wake& wake) override {
    if (!first_.empty()) {
      out = std::move(first_);
      first_.clear();
      return Pull::More;
    }
    auto messages = subscription_->take(wake);
    if (messages.empty()) return Pull::Wait;
    for (const auto& message : messages) out += *message;
    return Pull::More;
  }

 private:
  std::unique_ptr<SseHub::Subscription> subscription_;
  std::string first_;
};

}  // namespace

std::string statusKey(std::string_view accountId) {
  std::string key = "status:";
  key += accountId;
  return key;
}

Handler eventStream(SseHub& hub, StatusSnapshot snapshot) {
  return [&hub, snapshot = std::move(snapshot)](Request&, Response& res) {
    res.status = 200;
    res.headers.set("Content-Type", "text/event-stream");
    res.headers.set("Cache-Control", "no-cache");
    res.body.clear();
    res.source = std::make_shared<EventSource>(hub, snapshot);
  };
}

}  // namespace bw::web
