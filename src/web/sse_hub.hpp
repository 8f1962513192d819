// The status stream's fan-out: every open page holds a subscription, a queue of
// at most 64 finished events. publish() encodes a value once, formats the event
// "event: <name>\ndata: <json>\n\n" once, and offers that same buffer to every
// queue without ever waiting, so a slow page never holds anyone up.
//
// An event may carry a key ("status:<account>"): a queued event of the same key
// is then superseded (the page needs only the latest status of each account).
// A full queue makes room by dropping its oldest event without a key; so a slow
// page may miss passing events but always ends with each account's latest status.
//
// Thread-safe. The hub lock `mu_` guards the set of subscriptions and is held
// only while offering a buffer to each queue (never while writing to a network
// connection); each queue has its own lock, taken after the hub lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw::web {

class SseHub {
 public:
  static constexpr std::size_t kQueueCapacity = 64;

  // One finished event, shared read-only by every queue it was offered to.
  using Message = std::shared_ptr<const std::string>;

  // A client's queue, registered with the hub for as long as it lives.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Takes every queued message, oldest first. When none is queued, keeps
    // `wake` instead and calls it once, on the publishing thread, when the next
    // message is queued (a later take() replaces it). `wake` must not block.
    std::vector<Message> take(std::function<void()> wake);

   private:
    friend class SseHub;
    struct Queued {
      Message message;
      std::string key;
    };
    explicit Subscription(SseHub& hub) : hub_(hub) {}
    void offer(const Message& message, std::string_view key);

    SseHub& hub_;
    Mutex mu_;
    std::deque<Queued> queue_ BW_GUARDED_BY(mu_);  // at most kQueueCapacity
    std::function<void()> wake_ BW_GUARDED_BY(mu_);
  };

  SseHub() = default;
  SseHub(const SseHub&) = delete;
  SseHub& operator=(const SseHub&) = delete;

  // Publishes `value` (a record with a codec, or Json) as the event `name`,
  // superseding queued events of the same non-empty `key`. The .cpp that calls
  // this includes core/json_record.hpp.
  template <class T>
  void publish(std::string_view name, const T& value, std::string_view key = {}) {
    std::string event = eventHead(name);
    JsonWriter out(event, /*escapeHtml=*/true);
    writeJson(out, value);
    event += "\n\n";
    offerAll(std::make_shared<const std::string>(std::move(event)), key);
  }

  // Publishes already encoded compact JSON text.
  void publishJson(std::string_view name, std::string_view json, std::string_view key = {});

  // Offers every client the comment ": ping", which keeps idle connections (and
  // the proxies between) open. A full queue does without it.
  void ping();

  // Registers a new client queue; it is removed when the subscription is destroyed.
  // REQUIRES: the hub outlives the subscription.
  std::unique_ptr<Subscription> subscribe();

  // Number of registered clients.
  std::size_t clients() const;

  // The bytes of one event: "event: <name>\ndata: <json>\n\n", with "<", ">" and
  // "&" in the JSON escaped as in every answer.
  static std::string formatEvent(std::string_view name, std::string_view json);

 private:
  // "event: <name>\ndata: ", the part before the JSON.
  static std::string eventHead(std::string_view name);
  void offerAll(const Message& message, std::string_view key);
  void remove(Subscription* subscription);

  mutable Mutex mu_;
  std::set<Subscription*> clients_ BW_GUARDED_BY(mu_);
  const Message ping_ = std::make_shared<const std::string>(": ping\n\n");
};

}  // namespace bw::web
