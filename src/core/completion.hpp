// One result handed from the side that produces it to the side that waits for
// it: through a Clock (so the wait ends on a stop signal, and counts as parked)
// or to a callback. Made in pairs by makeCompletion. A Promise that is dropped
// without a result delivers the `abandoned` value given then (for example "the
// program is quitting"), so nobody waits for a job that was never run.
//
// Thread-safe; each side is used by one owner at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

namespace detail {

template <class T>
struct CompletionState {
  explicit CompletionState(T abandonedValue) : abandoned(std::move(abandonedValue)) {}
  Mutex mu;
  std::condition_variable_any cv;
  T abandoned;
  std::optional<T> value BW_GUARDED_BY(mu);
  std::move_only_function<void(T)> receiver BW_GUARDED_BY(mu);
  bool done BW_GUARDED_BY(mu) = false;  // a result was set
};

}  // namespace detail

template <class T>
class Promise {
 public:
  Promise() = default;  // delivers nothing
  explicit Promise(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;
  ~Promise() {
    if (state_) set(state_->abandoned);
  }

  // Delivers the result; later calls are ignored. A receiver runs on this thread.
  void set(T value) {
    if (!state_) return;
    std::move_only_function<void(T)> receiver;
    {
      MutexLock g(state_->mu);
      if (state_->done) return;
      state_->done = true;
      if (state_->receiver) {
        receiver = std::move(state_->receiver);
      } else {
        state_->value.emplace(std::move(value));
      }
    }
    if (receiver) {
      receiver(std::move(value));
    } else {
      state_->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<detail::CompletionState<T>> state_;
};

template <class T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}

  // The result once it is set; nothing when `until` came or `stop` was
  // requested first.
  std::optional<T> wait(Clock& clock, SteadyTime until, std::stop_token stop,
                        std::string_view name = {}) {
    MutexLock lock(state_->mu);
    if (!clock.waitUntil(
            state_->mu, state_->cv, until, std::move(stop),
            [&]() BW_REQUIRES(state_->mu) { return state_->value.has_value(); }, name)) {
      return std::nullopt;
    }
    return std::move(state_->value);
  }

  // Hands the result to `receiver` instead of a waiter: at once on this thread
  // when it is set already, else on the thread that sets it.
  void then(std::move_only_function<void(T)> receiver) {
    std::optional<T> ready;
    {
      MutexLock g(state_->mu);
      if (state_->value) {
        ready = std::move(state_->value);
        state_->value.reset();
      } else {
        state_->receiver = std::move(receiver);
      }
    }
    if (ready) receiver(std::move(*ready));
  }

 private:
  std::shared_ptr<detail::CompletionState<T>> state_;
};

template <class T>
std::pair<Promise<T>, Future<T>> makeCompletion(T abandoned) {
  auto state = std::make_shared<detail::CompletionState<T>>(std::move(abandoned));
  return {Promise<T>(state), Future<T>(state)};
}

}  // namespace bw
