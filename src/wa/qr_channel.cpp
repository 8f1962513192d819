#include "wa/qr_channel.hpp"

namespace bw::wa {

void QrChannel::push(QrItem item) {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    if (item.event != QrEvent::Code) closed_ = true;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void QrChannel::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<QrItem> QrChannel::next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  QrItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool QrChannel::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

}  // namespace bw::wa
