// The status stream's fan-out: every open page holds a subscription, a queue of
// at most 64 finished events. publish() encodes a value once, formats the event
// "event: <name>\ndata: <json>\n\n" once, and offers that same buffer to every
// queue without ever waiting: a queue that is full drops the event for that
// client only, so a slow page loses events instead of holding anyone up.
//
// Thread-safe. The hub lock `mu_` guards the set of subscriptions and is held
// only while offering a buffer to each queue (never while writing to a network
// connection); each queue has its own lock, taken after the hub lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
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

    // Waits until messages are queued, `until` comes or `stop` is requested, and
    // takes every queued message (none when the wait ended otherwise).
    std::vector<Message> next(Clock& clock, SteadyTime until, std::stop_token stop);

   private:
    friend class SseHub;
    explicit Subscription(SseHub& hub) : hub_(hub) {}
    void offer(const Message& message);

    SseHub& hub_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Message> queue_ BW_GUARDED_BY(mu_);  // at most kQueueCapacity
  };

  SseHub() = default;
  SseHub(const SseHub&) = delete;
  SseHub& operator=(const SseHub&) = delete;

  // Publishes `value` (a record with a codec, or Json) as the event `name`.
  // The .cpp that calls this includes core/json_record.hpp.
  template <class T>
  void publish(std::string_view name, const T& value) {
    publishJson(name, encodeJson(value));
  }

  // Publishes already encoded compact JSON text.
  void publishJson(std::string_view name, std::string_view json);

  // Registers a new client queue; it is removed when the subscription is destroyed.
  // REQUIRES: the hub outlives the subscription.
  std::unique_ptr<Subscription> subscribe();

  // Number of registered clients.
  std::size_t clients() const;

  // The bytes of one event: "event: <name>\ndata: <json>\n\n", with "<", ">" and
  // "&" in the JSON escaped as in every answer.
  static std::string formatEvent(std::string_view name, std::string_view json);

 private:
  void remove(Subscription* subscription);

  mutable std::mutex mu_;
  std::set<Subscription*> clients_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::web
