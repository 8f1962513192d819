// The stream of QR-code items of one pairing attempt. A client hands it out
// before connecting; the backend pushes items as they come ("code" items carry
// the text to show as a QR code, each valid for `timeout`, each replacing the
// last) and ends the stream after "success", "timeout" or "error". The program
// reads items with next() until it returns nothing, or has them handed over
// with listen().
//
// Thread-safe: one thread may block in next() while the backend pushes from
// another; close() from any thread ends the stream for both sides.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw::wa {

enum class QrEvent { Code, Success, Timeout, Error };

struct QrItem {
  QrEvent event = QrEvent::Code;
  std::string code;    // Code
  Duration timeout{};  // Code: how long this code stays valid
  std::string error;   // Error
};

class QrChannel {
 public:
  // Backend side: queues an item; Success, Timeout and Error also end the
  // stream. Ignored once the stream has ended.
  void push(QrItem item);

  // Ends the stream; items already queued can still be read. Idempotent.
  void close();

  // Program side: the next item, blocking until there is one. Nothing when the
  // stream has ended and every item was read, or when `stop` is requested.
  std::optional<QrItem> next(std::stop_token stop = {});

  // Program side, instead of next(): `listener` gets every item (those queued
  // first, at once on this thread; later ones on the thread that pushes them),
  // then nothing once the stream has ended, exactly once. It must not block.
  using Listener = std::function<void(std::optional<QrItem>)>;
  void listen(Listener listener);

  bool closed() const;

 private:
  // Hands what is due to the listener.
  void deliver(std::deque<QrItem> items, bool end) BW_EXCLUDES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<QrItem> items_ BW_GUARDED_BY(mu_);
  bool closed_ BW_GUARDED_BY(mu_) = false;
  Listener listener_ BW_GUARDED_BY(mu_);
  bool endHanded_ BW_GUARDED_BY(mu_) = false;  // the listener heard the end
};

}  // namespace bw::wa
