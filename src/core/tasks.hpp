// The task runner: runs functions on threads of their own, made on demand and
// reaped once finished. Every task gets the runner's stop token; stop() (and the
// destructor) requests stop and joins every task, so an owner that is destroyed
// never leaves a thread behind. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace bw {

class Tasks {
 public:
  using Body = std::function<void(std::stop_token)>;

  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { stop(); }

  // Starts `body` as a task. After stop() it is not started and false is returned.
  bool spawn(Body body);

  // Requests stop of every task and waits for all of them to end. Idempotent.
  // REQUIRES: not called from one of this runner's tasks.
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

  void reapLocked();

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

}  // namespace bw
