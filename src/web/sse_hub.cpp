/*
 * Carries events from publishers to readers: each is formatted into one shared buffer, offerAll()
 * walks the subscriptions under the hub lock, and offer() queues it under the subscription's own.
 * A reader drains its queue with take(), or leaves a callback there for the next event.
 */
#include "web/sse_hub.hpp"

#include <algorithm>

#include "core/json_html_escape.hpp"

namespace bw::web {

// Waits for the hub lock, so an offerAll() under way is done with this queue before its members
// go.
SseHub::Subscription::~Subscription() { hub_.remove(this); }

void SseHub::Subscription::offer(const Message& message, std::string_view key) {
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    if (!key.empty()) {
      // Comes before the capacity test: with 64 queued, one under this key, 63 remain and no
      // passing event is lost.
      std::erase_if(queue_, [&](const Queued& q) { return q.key == key; });
    }
    if (queue_.size() >= kQueueCapacity) {
      auto passing = std::ranges::find_if(queue_, [](const Queued& q) { return q.key.empty(); });
      // A passing event gives way to a keyed one (keyed events, one per
      // account, never fill the queue alone); a new passing event is dropped.
      if (passing == queue_.end() || key.empty()) return;
      queue_.erase(passing);
    }
    queue_.push_back({message, std::string(key)});
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  // The queue's lock is free by now, so `wake` may call take(); offerAll() still holds the hub
  // lock, so it must not publish, subscribe or destroy a subscription.
  if (wake) wake();
}

std::vector<SseHub::Message> SseHub::Subscription::take(std::function<void()> wake) {
  MutexLock lock(mu_);
  // Testing and storing under one lock leaves no gap where an event is queued but wakes nobody.
  if (queue_.empty()) {
    wake_ = std::move(wake);
    return {};
  }
  wake_ = nullptr;
  std::vector<Message> out;
  out.reserve(queue_.size());
  for (auto& q : queue_) out.push_back(std::move(q.message));
  queue_.clear();
  return out;
}

std::string SseHub::eventHead(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 512);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  return out;
}

std::string SseHub::formatEvent(std::string_view name, std::string_view json) {
  std::string out = eventHead(name);
  appendHtmlEscapedJson(out, json);
  out += "\n\n";
  return out;
}

void SseHub::publishJson(std::string_view name, std::string_view json, std::string_view key) {
  offerAll(std::make_shared<const std::string>(formatEvent(name, json)), key);
}

void SseHub::ping() { offerAll(ping_, {}); }

void SseHub::offerAll(const Message& message, std::string_view key) {
  MutexLock lock(mu_);
  for (Subscription* client : clients_) client->offer(message, key);
}

std::unique_ptr<SseHub::Subscription> SseHub::subscribe() {
  std::unique_ptr<Subscription> sub(new Subscription(*this));
  MutexLock lock(mu_);
  clients_.insert(sub.get());
  return sub;
}

void SseHub::remove(Subscription* subscription) {
  MutexLock lock(mu_);
  clients_.erase(subscription);
}

std::size_t SseHub::clients() const {
  MutexLock lock(mu_);
  return clients_.size();
}

}  // namespace bw::web
