// Threads of their own for the few long-lived loops that block on something
// other than a clock (a socket, a signal, a queue of their own): the desktop
// shell's listeners and the simulated network's delivery. Never one per request
// or per message: such work goes to the runtime's pools (runtime.hpp). Threads
// are reaped once finished. Every loop gets the group's stop token; stop() (and
// the destructor) requests stop and joins every thread, so an owner that is
// destroyed never leaves a thread behind. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <stop_token>
#include <string>
#include <thread>

#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

class ThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { stop(); }

  // Starts `body` on a thread of its own. After stop() it is not started and false is returned.
  bool spawn(Body body);

  // Requests stop of every task and waits for all of them to end. Idempotent.
  // REQUIRES: not called from one of the group's threads.
  void stop();

  std::stop_token token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // Number of tasks that have not ended yet.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void reapLocked() BW_REQUIRES(mu_);

  std::stop_source stop_;
  mutable Mutex mu_;
  std::list<Entry> entries_ BW_GUARDED_BY(mu_);
};

}  // namespace bw
