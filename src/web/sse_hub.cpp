#include "web/sse_hub.hpp"

#include "web/answer.hpp"

namespace bw::web {

SseHub::Subscription::~Subscription() { hub_.remove(this); }

void SseHub::Subscription::offer(const Message& message) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueCapacity) return;
    queue_.push_back(message);
  }
  cv_.notify_all();
}

std::vector<SseHub::Message> SseHub::Subscription::next(Clock& clock, SteadyTime until,
                                                        std::stop_token stop) {
  std::unique_lock lock(mu_);
  clock.waitUntil(
      lock, cv_, until, std::move(stop), [&] { return !queue_.empty(); }, "status stream");
  std::vector<Message> out(std::make_move_iterator(queue_.begin()),
                           std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::string SseHub::formatEvent(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += escapeHtmlInJson(json);
  out += "\n\n";
  return out;
}

void SseHub::publishJson(std::string_view name, std::string_view json) {
  auto message = std::make_shared<const std::string>(formatEvent(name, json));
  std::lock_guard lock(mu_);
  for (Subscription* client : clients_) client->offer(message);
}

std::unique_ptr<SseHub::Subscription> SseHub::subscribe() {
  std::unique_ptr<Subscription> sub(new Subscription(*this));
  std::lock_guard lock(mu_);
  clients_.insert(sub.get());
  return sub;
}

void SseHub::remove(Subscription* subscription) {
  std::lock_guard lock(mu_);
  clients_.erase(subscription);
}

std::size_t SseHub::clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace bw::web
