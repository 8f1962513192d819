// A bounded pool of threads that run posted jobs in the order they were posted.
// Threads are made when a job finds none free, up to `maxThreads`, and then
// reused for the life of the pool; jobs beyond that wait in the queue, so the
// number of threads never depends on how many jobs come.
//
// Jobs may read the pool's stop token and must end soon once it is requested.
// A job never waits for another job of the same pool other than through a clock
// wait that the stop token ends (a bounded pool would otherwise deadlock).
//
// Thread-safe. stop() and stopWithin() must not be called from one of the
// pool's own jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.hpp"

namespace bw {

class ThreadPool final : public Executor {
 public:
  explicit ThreadPool(std::size_t maxThreads);
  ~ThreadPool() override { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once stop was requested.
  [[nodiscard]] bool post(Job job) override;

  // Requests stop, drops the jobs not started yet and joins every thread.
  // Idempotent.
  void stop();
  // Like stop(), but waits at most `grace` (real time) for running jobs. False
  // when some did not end in time: their threads are left running, and the
  // process must then end without destroying the pool or what its jobs use.
  [[nodiscard]] bool stopWithin(std::chrono::milliseconds grace);

  std::stop_token token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // No job is queued and every running job is parked on a clock.
  bool idle() const;
  // Threads made so far (the peak: threads end only when the pool stops).
  std::size_t threads() const;

 private:
  void work();
  std::deque<Job> takeQueueLocked();

  const std::size_t maxThreads_;
  std::stop_source stop_;
  std::atomic<int> parked_ = 0;  // running jobs that wait on a clock
  mutable std::mutex mu_;
  std::condition_variable hasJob_;    // a job was queued, or stop
  std::condition_variable finished_;  // a job ended
  std::deque<Job> queue_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::size_t free_ = 0;              // guarded by mu_; threads waiting for a job
  std::size_t running_ = 0;           // guarded by mu_; jobs running now
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace bw
