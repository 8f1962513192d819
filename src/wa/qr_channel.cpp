/*
 * Queues pairing items under mu_ and gives them to whichever side reads: a next() that waits on
 * cv_, or a listener fed through deliver(). The listener is copied and called with mu_ released,
 * so it may call back into the channel. endHanded_ is swapped under the lock, so just one of
 * push(), close() and listen() reports the end.
 */
#include "wa/qr_channel.hpp"

#include <utility>

namespace bw::wa {

void QrChannel::push(QrItem item) {
  std::deque<QrItem> items;
  bool end = false;
  {
    MutexLock g(mu_);
    if (closed_) return;
    // The item that ends the stream is still queued itself, so a reader gets Success before the
    // empty result.
    if (item.event != QrEvent::Code) closed_ = true;
    items_.push_back(std::move(item));
    if (!listener_) {
      cv_.notify_all();
      return;
    }
    items.swap(items_);
    end = closed_ && !std::exchange(endHanded_, true);
  }
  deliver(std::move(items), end);
}

void QrChannel::close() {
  bool end = false;
  {
    MutexLock g(mu_);
    closed_ = true;
    end = listener_ && !std::exchange(endHanded_, true);
  }
  cv_.notify_all();
  deliver({}, end);
}

void QrChannel::listen(Listener listener) {
  std::deque<QrItem> items;
  bool end = false;
  {
    MutexLock g(mu_);
    listener_ = std::move(listener);
    items.swap(items_);
    end = closed_ && !std::exchange(endHanded_, true);
  }
  deliver(std::move(items), end);
}

void QrChannel::deliver(std::deque<QrItem> items, bool end) {
  Listener listener;
  {
    MutexLock g(mu_);
    listener = listener_;
  }
  if (!listener) return;
  for (auto& item : items) listener(std::move(item));
  if (end) listener(std::nullopt);
}

std::optional<QrItem> QrChannel::next(std::stop_token stop) {
  MutexLock lock(mu_);
  cv_.wait(lock, stop, [&]() BW_REQUIRES(mu_) { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  QrItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool QrChannel::closed() const {
  MutexLock g(mu_);
  return closed_;
}

}  // namespace bw::wa
